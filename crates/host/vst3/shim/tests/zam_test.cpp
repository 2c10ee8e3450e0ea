// Debian's zam-plugins bundles (/usr/lib/vst3) loaded directly: what they do
// that the host must take as it is. Skipped where they are not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor_vst3_abi/abi.hpp"
#include "qor_vst3_shim/host_objects.hpp"
#include "qor_vst3_shim/shim.hpp"
#include "zam_support.hpp"

namespace zam_test {
namespace {

namespace fs = std::filesystem;
namespace v3 = qor_vst3_abi;
namespace shim = qor_vst3_shim;

using zam_support::in_child;
using zam_support::installed;
using zam_support::kRoot;

/// The component of a bundle's audio module class, made and initialized.
struct Component {
  qor_vst3_module* module = nullptr;
  v3::IComponent* comp = nullptr;
  explicit Component(const fs::path& bundle) {
    char err[256] = {};
    if (qor_vst3_module_open(bundle.c_str(), &module, err, sizeof err) != 0) return;
    for (int i = 0; i < qor_vst3_class_count(module) && comp == nullptr; ++i) {
      qor_vst3_class_info info{};
      if (qor_vst3_class_get(module, i, &info) != 0 || std::string_view(info.category) != v3::kAudioModuleClass)
        continue;
      void* obj = nullptr;
      if (qor_vst3_module_factory(module)->createInstance(info.cid, v3::IComponent::iid.data(), &obj) ==
              v3::kResultOk &&
          obj != nullptr)
        comp = static_cast<v3::IComponent*>(obj);
    }
    if (comp != nullptr && comp->initialize(&shim::HostApplication::global()) != v3::kResultOk) {
      comp->release();
      comp = nullptr;
    }
  }
  ~Component() {
    if (comp != nullptr) comp->terminate(), comp->release();
    qor_vst3_module_close(module);
  }
  /// The component's own state bytes, or none when getState fails.
  std::optional<std::vector<std::uint8_t>> state() {
    auto* s = new shim::MemoryStream;
    std::optional<std::vector<std::uint8_t>> out;
    if (comp->getState(s) == v3::kResultOk) out.emplace(s->data(), s->data() + s->size());
    s->release();
    return out;
  }
  v3::tresult set_state(const std::vector<std::uint8_t>& bytes) {
    auto* s = new shim::MemoryStream(bytes.data(), bytes.size());
    const v3::tresult r = comp->setState(s);
    s->release();
    return r;
  }
};

// ZamAutoSat's setState refuses, as an internal error, the one byte its own
// getState gave, handed over in a plain stream of the layer's: the refusal
// is the plug-in's, not the host's framing of the bytes. Its neighbour in the
// same package takes its own state back.
TEST(Zam, AutoSatRefusesTheStateItsOwnGetStateGave) {
  if (!installed("ZamAutoSat.vst3") || !installed("ZamComp.vst3"))
    GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3 (scripts/setup.sh installs it)";
  EXPECT_EQ(in_child([] {
              Component sat(kRoot / "ZamAutoSat.vst3");
              if (sat.comp == nullptr) return 1;
              const auto own = sat.state();
              if (!own) return 2;
              if (own->size() != 1) return 3;
              if (sat.set_state(*own) != v3::kInternalError) return 4;
              Component comp(kRoot / "ZamComp.vst3");
              if (comp.comp == nullptr) return 5;
              const auto theirs = comp.state();
              if (!theirs || theirs->size() <= 1) return 6;
              return comp.set_state(*theirs) == v3::kResultOk ? 0 : 7;
            }),
            0);
}

// What the real plug-ins do that the interface's rules forbid, and the host
// therefore never counts on: FUnknown through the processor interface is
// another pointer than through the component's, and getBusInfo answers a bus
// past the last.
TEST(Zam, AnswerAnotherIdentityThroughTheProcessorAndABusPastTheLast) {
  if (!installed("ZamComp.vst3")) GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3";
  EXPECT_EQ(in_child([] {
              Component comp(kRoot / "ZamComp.vst3");
              if (comp.comp == nullptr) return 1;
              void *id_comp = nullptr, *proc = nullptr, *id_proc = nullptr;
              if (comp.comp->queryInterface(v3::FUnknown::iid.data(), &id_comp) != v3::kResultOk ||
                  comp.comp->queryInterface(v3::IAudioProcessor::iid.data(), &proc) != v3::kResultOk ||
                  static_cast<v3::FUnknown*>(proc)->queryInterface(v3::FUnknown::iid.data(), &id_proc) != v3::kResultOk)
                return 2;
              const bool other = id_comp != id_proc;
              for (void* p : {id_comp, proc, id_proc}) static_cast<v3::FUnknown*>(p)->release();
              if (!other) return 3;
              const std::int32_t n = comp.comp->getBusCount(v3::kAudio, v3::kOutput);
              v3::BusInfo info{};
              return comp.comp->getBusInfo(v3::kAudio, v3::kOutput, n, &info) == v3::kResultOk ? 0 : 4;
            }),
            0);
}

// Each package's plug-in makes its X11 editor view when asked, with no
// display to show it on: making a view is not attaching it.
TEST(Zam, EachMakesAnEditorViewWithoutADisplay) {
  if (!installed("ZamComp.vst3")) GTEST_SKIP() << "zam-plugins is not installed in /usr/lib/vst3";
  std::vector<fs::path> bundles;
  for (const auto& e : fs::directory_iterator(kRoot))
    if (e.path().filename().string().starts_with("Zam") || e.path().filename().string().starts_with("ZaM"))
      bundles.push_back(e.path());
  std::sort(bundles.begin(), bundles.end());
  for (const auto& b : bundles) {
    SCOPED_TRACE(b.filename().string());
    EXPECT_EQ(in_child([&] {
                ::unsetenv("DISPLAY");
                qor_vst3_module* module = nullptr;
                char err[256] = {};
                if (qor_vst3_module_open(b.c_str(), &module, err, sizeof err) != 0) return 1;
                int made = -1;
                for (int i = 0; i < qor_vst3_class_count(module) && made < 0; ++i) {
                  qor_vst3_class_info info{};
                  if (qor_vst3_class_get(module, i, &info) != 0 ||
                      std::string_view(info.category) != v3::kAudioModuleClass)
                    continue;
                  qor_vst3_plugin* p = nullptr;
                  if (qor_vst3_plugin_create(module, info.cid, &p, err, sizeof err) != 0) return 2;
                  made = qor_vst3_editor_probe(p);
                  // Asked again, the view released the first time is made anew.
                  if (made == 0 && qor_vst3_editor_probe(p) != 0) made = 4;
                  qor_vst3_plugin_destroy(p);
                }
                return made < 0 ? 3 : made == 0 ? 0 : 10 + made;
              }),
              0);
  }
}

}  // namespace
}  // namespace zam_test
