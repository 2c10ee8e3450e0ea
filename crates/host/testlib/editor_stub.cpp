// An editor library that lacks qor_ed_set_activate, the last name the child
// binds: the child must refuse it after finding every other name.
#define STUB extern "C" __attribute__((visibility("default")))

// C linkage and default visibility keep these names plain and exported, so a lookup by name finds
// them. The bodies use none of their arguments.
STUB int qor_ed_init() { return 0; }
STUB int qor_ed_pump(double) { return 0; }
// Always null, so no window ever exists for the functions below to act on.
STUB void* qor_ed_window_open(bool, const char*, double, double) { return nullptr; }
STUB void* qor_ed_au_window_open(void*, const char*, int*) { return nullptr; }
STUB int qor_ed_window_show(void*) { return 0; }
STUB void* qor_ed_window_view(void*) { return nullptr; }
STUB int qor_ed_window_set_size(void*, double, double) { return 0; }
// Returns 0 without writing either size, so a caller would keep whatever values it had put there.
STUB int qor_ed_window_get_size(void*, double*, double*) { return 0; }
STUB void qor_ed_window_set_hook(void*, void*, void*) {}
STUB bool qor_ed_window_take_close(void*) { return false; }
STUB int qor_ed_window_perform_close(void*) { return 0; }
STUB int qor_ed_window_close(void*) { return 0; }
STUB int qor_ed_window_count() { return 0; }
STUB int qor_ed_window_front(void*) { return 0; }
STUB bool qor_ed_window_is_front(void*) { return false; }
STUB bool qor_ed_window_minimize(void*) { return false; }
STUB bool qor_ed_window_took_input(void*) { return false; }
STUB int qor_ed_window_post_click(void*, bool) { return 0; }
