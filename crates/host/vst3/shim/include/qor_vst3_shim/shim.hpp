#pragma once
// The flat layer over VST3 plug-ins: plain functions that take and answer
// plain values, catch everything a plug-in throws and answer
//   0 success, 1 failed (message in the caller's buffer where one is given),
//   2 the plug-in threw (caught), 3 refused.
// Error buffers get at most len - 1 bytes and always a NUL; a null buffer or
// a length of 0 gets nothing.
//
// Threads: module, class, instance, state and editor functions run on the
// control side, serialised per instance by the caller. qor_vst3_plugin_process
// and qor_vst3_plugin_take_edit run on one realtime thread at a time and
// never allocate, lock or wait; the prepare, reactivate, release, setup and
// flush functions must not overlap a running block.

#include <cstddef>
#include <cstdint>

namespace qor_vst3_abi {
class IPluginFactory;
}

extern "C" {

struct qor_vst3_module;
struct qor_vst3_plugin;

/// A factory class, text fields NUL-terminated and zero-filled.
struct qor_vst3_class_info {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  std::uint32_t class_flags;
  char category[32];
  char name[64];
  char vendor[64];
  char version[64];
  char sdk_version[64];
  char subcategories[128];
};

/// A parameter, texts in UTF-8.
struct qor_vst3_param_info {
  std::uint32_t id;
  char title[512];
  double default_normalized;
  std::int32_t step_count;
  std::int32_t flags;
  char units[512];
  std::int32_t unit_id;
};

/// One input parameter point (16 bytes).
struct qor_vst3_param_point {
  std::uint32_t id;
  std::int32_t offset;
  double value;
};

/// One event (20 bytes): kind 0 note on, 1 note off, 2 polyphonic pressure,
/// 3 legacy MIDI controller (pitch's low byte is then the controller value).
struct qor_vst3_event {
  std::int32_t offset;
  std::int32_t kind;
  std::uint16_t channel;
  std::uint16_t pitch;
  float velocity;
  std::uint8_t controller;
  std::uint8_t pad0;
  std::uint8_t value2;
  std::uint8_t pad1;
};

/// The block's transport (72 bytes).
struct qor_vst3_transport {
  std::uint8_t playing;
  std::uint8_t cycle_active;
  std::uint8_t recording;
  std::uint8_t tempo_valid;
  std::uint8_t time_sig_valid;
  std::uint8_t bar_start_valid;
  std::uint8_t cycle_valid;
  std::uint8_t system_time_valid;
  double position_quarters;
  double tempo;
  double bar_start_quarters;
  double cycle_start;
  double cycle_end;
  std::int32_t time_sig_numerator;
  std::int32_t time_sig_denominator;
  std::int64_t position_samples;
  std::int64_t system_time;
};

/// One block as the binding fills it.
struct qor_vst3_block {
  float** inputs;
  std::int32_t input_count;
  float** outputs;
  std::int32_t output_count;
  std::int32_t frames;
  const qor_vst3_param_point* params;
  std::int32_t param_count;
  const qor_vst3_event* events;
  std::int32_t event_count;
  const qor_vst3_transport* transport;
};

using qor_vst3_set_size_fn = int (*)(void* ctx, double width, double height);
using qor_vst3_get_size_fn = int (*)(void* ctx, double* width, double* height);

/// The layer's interface version: 5.
int qor_vst3_shim_abi();

int qor_vst3_module_open(const char* path, qor_vst3_module** out, char* err, std::size_t err_len);
void qor_vst3_module_close(qor_vst3_module* module);
/// The factory of an open module, borrowed (the module keeps its reference):
/// for looking at a module's objects as the published interface has them.
qor_vst3_abi::IPluginFactory* qor_vst3_module_factory(qor_vst3_module* module);
int qor_vst3_factory_vendor(qor_vst3_module* module, char* buf, std::size_t len);
int qor_vst3_class_count(qor_vst3_module* module);
int qor_vst3_class_get(qor_vst3_module* module, int index, qor_vst3_class_info* out);

int qor_vst3_plugin_create(qor_vst3_module* module, const std::uint8_t cid[16], qor_vst3_plugin** out, char* err,
                           std::size_t err_len);
void qor_vst3_plugin_destroy(qor_vst3_plugin* plugin);
int qor_vst3_plugin_buses(qor_vst3_plugin* plugin, int in_kind, int out_kind, int* in_channels, int* out_channels,
                          int* has_event_input);
int qor_vst3_plugin_default_channels(qor_vst3_plugin* plugin, int direction);
int qor_vst3_param_count(qor_vst3_plugin* plugin);
int qor_vst3_param_get(qor_vst3_plugin* plugin, int index, qor_vst3_param_info* out);
int qor_vst3_unit_count(qor_vst3_plugin* plugin);
int qor_vst3_unit_get(qor_vst3_plugin* plugin, int index, int* unit_id, int* parent_id);
int qor_vst3_midi_mapping(qor_vst3_plugin* plugin, std::int16_t channel, std::int16_t controller_number,
                          std::uint32_t* param_id);
int qor_vst3_controller_get_param(qor_vst3_plugin* plugin, std::uint32_t id, double* value);
int qor_vst3_controller_set_param(qor_vst3_plugin* plugin, std::uint32_t id, double value);

int qor_vst3_state_get(qor_vst3_plugin* plugin, int which, void** data, std::size_t* size);
int qor_vst3_state_set(qor_vst3_plugin* plugin, int which, const void* data, std::size_t size);
void qor_vst3_free(void* p);

/// Whether the controller makes an editor view that takes an X11 window: 0
/// yes (the view made for the question is released at once, and an open view
/// counts), 3 no, 2 the plug-in threw.
int qor_vst3_editor_probe(qor_vst3_plugin* plugin);
int qor_vst3_editor_create(qor_vst3_plugin* plugin, int* width, int* height, int* resizable);
int qor_vst3_editor_attach(qor_vst3_plugin* plugin, void* parent, qor_vst3_set_size_fn set_size,
                           qor_vst3_get_size_fn get_size, void* context);
int qor_vst3_editor_user_resize(qor_vst3_plugin* plugin, int apply, double* width, double* height);
int qor_vst3_editor_close(qor_vst3_plugin* plugin);
/// UI thread: serves the run loop's descriptor handlers and due timers.
void qor_vst3_run_loop_service(std::uint64_t now_ms);

std::size_t qor_vst3_rt_bytes(int params, int events);
int qor_vst3_plugin_prepare(qor_vst3_plugin* plugin, int max_block, int params, int events, int offline, void* region,
                            std::size_t region_len, double sample_rate);
int qor_vst3_plugin_setup_only(qor_vst3_plugin* plugin, int max_block, double sample_rate);
int qor_vst3_plugin_release(qor_vst3_plugin* plugin);
int qor_vst3_plugin_reactivate(qor_vst3_plugin* plugin);
int qor_vst3_plugin_latency(qor_vst3_plugin* plugin);
int qor_vst3_plugin_take_restart(qor_vst3_plugin* plugin);
int qor_vst3_plugin_process(qor_vst3_plugin* plugin, const qor_vst3_block* block);
int qor_vst3_plugin_flush_outputs(qor_vst3_plugin* plugin);
std::uint64_t qor_vst3_plugin_edit_count(qor_vst3_plugin* plugin);
int qor_vst3_plugin_take_edit(qor_vst3_plugin* plugin, std::uint32_t* id, double* value);
/// The output ring's dropped count (for tests and statistics).
std::uint64_t qor_vst3_plugin_output_dropped(qor_vst3_plugin* plugin);
}

static_assert(sizeof(qor_vst3_event) == 20);
static_assert(sizeof(qor_vst3_transport) == 72);
static_assert(sizeof(qor_vst3_param_point) == 16);
