// The project desk's rows: stored data, side files, goals and actions.
#include "qor_engine_core/project/methods.hpp"

#include "qor_engine_core/project/data.hpp"
#include "qor_engine_core/project/ledgers.hpp"
#include "qor_engine_core/project/side_files.hpp"

namespace qor_engine_core::project {

namespace {

using enum method::Admit;
using method::Wait;
namespace stored = control::stored;

// One row for each method, in name order, tying the wire name to its handler and to the conditions
// for letting a call in. Fields a row leaves out keep their defaults, as entity.getCache does for
// both admit and wait. Each row that writes carries PackageWrite, so a new writing method needs it
// too. The journal and plugin data reads also name SideWrites as their wait, which the ledger and
// stored data reads don't. PassSaveAs stands on reads only, and actions.get and goals.get go
// without it, unlike their info rows.
constexpr Row kRows[] = {
    {.name = "actions.append", .handler = &ledgers::actions_append, .admit = Group | PackageWrite},
    {.name = "actions.compact", .handler = &ledgers::actions_compact, .admit = Group | PackageWrite},
    {.name = "actions.get", .handler = &ledgers::actions_get, .admit = Group},
    {.name = "actions.info", .handler = &ledgers::actions_info, .admit = Group | PassSaveAs},
    {.name = "data.get", .handler = &stored::data_get, .admit = Group | PassSaveAs},
    {.name = "data.put", .handler = &stored::data_put, .admit = Group | PackageWrite},
    {.name = "entity.getCache", .handler = &stored::entity_get_cache},
    {.name = "entity.getData", .handler = &stored::entity_get_data, .admit = PassSaveAs},
    {.name = "entity.putData", .handler = &stored::entity_put_data, .admit = Edit | PackageWrite},
    {.name = "goals.append", .handler = &ledgers::goals_append, .admit = Group | PackageWrite},
    {.name = "goals.compact", .handler = &ledgers::goals_compact, .admit = Group | PackageWrite},
    {.name = "goals.get", .handler = &ledgers::goals_get, .admit = Group},
    {.name = "goals.info", .handler = &ledgers::goals_info, .admit = Group | PassSaveAs},
    {.name = "journal.get", .handler = &side_files::journal_get, .admit = Group | PassSaveAs, .wait = Wait::SideWrites},
    {.name = "journal.put", .handler = &side_files::journal_put, .admit = Group | PackageWrite},
    {.name = "pluginData.get",
     .handler = &side_files::plugin_data_get,
     .admit = Group | PassSaveAs,
     .wait = Wait::SideWrites},
    {.name = "pluginData.list",
     .handler = &side_files::plugin_data_list,
     .admit = Group | PassSaveAs,
     .wait = Wait::SideWrites},
    {.name = "pluginData.put", .handler = &side_files::plugin_data_put, .admit = Group | PackageWrite},
};

}  // namespace

// The span points into a constant table that lives as long as the program, so callers may keep it
// without copying the rows.
std::span<const Row> methods() { return kRows; }

}  // namespace qor_engine_core::project
