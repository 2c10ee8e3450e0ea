/* The virtual HAL: a shared library (libqor_vhal.so) that stands in for the
 * system's audio hardware library on Linux.
 *
 * It exports the entry points of qor_ffi/coreaudio_abi.h under their lookup
 * names (AudioObjectGetPropertyData, ..., CFStringGetCString, CFRelease) and,
 * for tests, the control functions below, which script the devices it
 * presents: names, uids, rates, buffer sizes, latency, channel layouts,
 * liveness, default devices, overload events and forced failures.
 *
 * Objects: the system object is 1; devices and their streams get ids from 2
 * up, never reused until qor_vhal_reset. Every output and input stream is
 * interleaved 32-bit float linear PCM; stream i of a scope gets one buffer of
 * its channel count in each IO cycle.
 *
 * IO: one IO thread per device with a started IO proc. It sleeps to absolute
 * deadlines (clock_nanosleep, TIMER_ABSTIME, CLOCK_MONOTONIC) one period
 * (buffer frames / nominal rate) apart and calls every started proc of the
 * device with freshly zeroed output buffers and filled input buffers. The
 * time stamps it hands over come from those deadlines: the cycle whose first
 * frame is sample position P has host time t0 + P × 1e9 / rate (t0 being the
 * first deadline) and sample time P; the output time is P + buffer frames +
 * safety offset (its host time likewise). A thread that wakes more than a
 * period late skips the missed periods (the sample time jumps by whole
 * buffers). Rate and buffer-size changes take effect at the next cycle. The
 * IO thread never allocates, locks or waits other than on its deadline. A
 * device that is not alive delivers no cycles. A call into the library from
 * inside an IO proc to create, start, stop or destroy an IO proc is refused
 * with 'nope'.
 *
 * Notifications: property changes are delivered to listeners on one
 * notification thread, in order; qor_vhal_sync waits until everything queued
 * so far has been delivered. Removing a listener from any other thread waits
 * for a delivery to it that is in progress.
 *
 * Control functions are for control threads (never an IO proc or a listener).
 */
#ifndef QOR_VHAL_VHAL_H
#define QOR_VHAL_VHAL_H

#include "qor_ffi/coreaudio_abi.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points, for programs that link the library instead of looking
 * them up (their types are those of coreaudio_abi.h). */
qor_ca_bool AudioObjectHasProperty(qor_ca_object, const qor_ca_address*);
qor_ca_status AudioObjectGetPropertyDataSize(qor_ca_object, const qor_ca_address*, uint32_t,
                                             const void*, uint32_t*);
qor_ca_status AudioObjectGetPropertyData(qor_ca_object, const qor_ca_address*, uint32_t,
                                         const void*, uint32_t*, void*);
qor_ca_status AudioObjectSetPropertyData(qor_ca_object, const qor_ca_address*, uint32_t,
                                         const void*, uint32_t, const void*);
qor_ca_status AudioDeviceCreateIOProcID(qor_ca_object, qor_ca_io_proc, void*, qor_ca_io_proc_id*);
qor_ca_status AudioDeviceStart(qor_ca_object, qor_ca_io_proc_id);
qor_ca_status AudioDeviceStop(qor_ca_object, qor_ca_io_proc_id);
qor_ca_status AudioDeviceDestroyIOProcID(qor_ca_object, qor_ca_io_proc_id);
qor_ca_status AudioObjectAddPropertyListener(qor_ca_object, const qor_ca_address*,
                                             qor_ca_listener_proc, void*);
qor_ca_status AudioObjectRemovePropertyListener(qor_ca_object, const qor_ca_address*,
                                                qor_ca_listener_proc, void*);
qor_ca_bool CFStringGetCString(qor_ca_string, char*, long, uint32_t);
void CFRelease(qor_ca_ref);

#define QOR_VHAL_MAX_STREAMS 8
#define QOR_VHAL_MAX_RATE_RANGES 8
#define QOR_VHAL_MAX_IO_PROCS 8

/* What a new device looks like. Fill with qor_vhal_default_config, then change. */
typedef struct qor_vhal_device_config {
  const char* name; /* NUL-terminated bytes, any encoding */
  const char* uid;
  uint32_t transport_type;
  double nominal_rate;
  uint32_t rate_range_count;
  double rate_ranges[QOR_VHAL_MAX_RATE_RANGES][2]; /* (minimum, maximum) */
  uint32_t buffer_frames;
  uint32_t min_buffer_frames; /* accepted range of buffer-size writes */
  uint32_t max_buffer_frames; /* also the largest IO buffer the device allocates */
  uint32_t latency;           /* device latency of either scope, frames */
  uint32_t safety_offset;
  uint32_t stream_latency; /* of each stream, frames */
  uint32_t output_stream_count;
  uint32_t output_channels[QOR_VHAL_MAX_STREAMS];
  uint32_t input_stream_count;
  uint32_t input_channels[QOR_VHAL_MAX_STREAMS];
  uint8_t has_data_source;
  uint32_t data_source;
} qor_vhal_device_config;

/* A device named "Virtual Output", uid "vhal-out", built-in transport,
 * 48000 Hz (offering 44100 and 48000), 512 frames (writes of 16..4096
 * accepted), one stereo output stream, no input, no data source. */
void qor_vhal_default_config(qor_vhal_device_config* config);

/* Stops every IO thread and forgets every device, listener, forced status and
 * counter; the defaults become 0. Call with no IO proc of a live client
 * running; registrations of clients become unknown. */
void qor_vhal_reset(void);

/* Adds a device (alive, not hogged) and answers its id, 0 when the config is
 * invalid (no name or uid, a rate not above 0, a stream count above the
 * maximum, a stream of 0 channels, buffer frames outside min..max). The first
 * device with output streams becomes the default output when there is none,
 * likewise the first with input streams the default input. Notifies "dev#". */
uint32_t qor_vhal_add_device(const qor_vhal_device_config* config);
/* Stops the device's IO, removes it and its streams and listeners; its id
 * answers '!obj' from then on. Defaults naming it become 0. Notifies "livn"
 * on the device first, then "dev#" (and "dOut"/"dIn " when they changed). */
int qor_vhal_remove_device(uint32_t device);

/* The id of stream `index` of a scope ('outp' or 'inpt'), 0 when none. */
uint32_t qor_vhal_stream_id(uint32_t device, uint32_t scope, uint32_t index);

/* Scripted changes; each answers 0, or -1 for an unknown device or a value out
 * of range, and notifies its property when the value changes. */
int qor_vhal_set_alive(uint32_t device, int alive);                 /* "livn" */
int qor_vhal_set_default_output(uint32_t device);                   /* "dOut" (0: none) */
int qor_vhal_set_default_input(uint32_t device);                    /* "dIn " (0: none) */
int qor_vhal_set_nominal_rate(uint32_t device, double rate);        /* "nsrt" (any rate > 0) */
int qor_vhal_set_buffer_frames(uint32_t device, uint32_t frames);   /* "fsiz" (1..max) */
int qor_vhal_set_hog_owner(uint32_t device, int32_t pid);           /* "oink" (-1: none) */
int qor_vhal_set_running_elsewhere(uint32_t device, int running);   /* "gone" */
int qor_vhal_set_name(uint32_t device, const char* name);           /* "lnam" */
int qor_vhal_set_uid(uint32_t device, const char* uid);             /* "uid " */
/* A channel's name (channel from 1; NULL: unnamed) in a scope. "lchn". */
int qor_vhal_set_channel_name(uint32_t device, uint32_t scope, uint32_t channel, const char* name);
/* Replaces the virtual format that stream `index` of a scope reports ("sfmt").
 * The IO buffers stay 32-bit float. */
int qor_vhal_set_stream_format(uint32_t device, uint32_t scope, uint32_t index,
                               const qor_ca_stream_description* format);
/* The time-stamp flags of each cycle (default sample, host and rate valid). */
int qor_vhal_set_time_flags(uint32_t device, uint32_t flags);
/* Whether a cycle woken more than a period late runs the missed periods back
 * to back (on) or drops them, its clock skipping ahead as a real device's
 * does (off, the default). On, the device's clock has no gaps however late
 * a loaded machine wakes it. */
int qor_vhal_set_catch_up(uint32_t device, int on);

/* Delivers a notification of `count` addresses on `object` to the listeners
 * registered for any of them (wildcard scope '****' and element 0xFFFFFFFF
 * match anything). */
int qor_vhal_notify(uint32_t object, uint32_t count, const qor_ca_address* addresses);
/* One processor-overload notification ("over", global) on the device. */
int qor_vhal_fire_overload(uint32_t device);
/* Waits until every notification queued so far has been delivered. */
void qor_vhal_sync(void);

/* Forced answers. A property status makes every read of (object, selector,
 * scope) and of its size answer `status` (0 clears it; scope '****' matches
 * every scope). A raw reply makes reads of it answer exactly these bytes
 * (at most 256; NULL clears it). A call status makes the named entry point
 * ("AudioDeviceStart", ...) answer `status` without doing anything (0 clears). */
int qor_vhal_force_property_status(uint32_t object, uint32_t selector, uint32_t scope,
                                   int32_t status);
int qor_vhal_force_property_reply(uint32_t object, uint32_t selector, uint32_t scope,
                                  const void* bytes, uint32_t size);
int qor_vhal_force_call_status(const char* function, int32_t status);

/* Input signal of the device's input buffers, per channel c of a buffer and
 * frame at sample position p: SILENCE 0; CONSTANT a; RAMP a × ((p mod 1000) /
 * 1000) + c / 1000 (so continuity shows in the data); SINE a × sin(2π f p /
 * rate). */
enum { QOR_VHAL_SIGNAL_SILENCE = 0, QOR_VHAL_SIGNAL_CONSTANT, QOR_VHAL_SIGNAL_RAMP, QOR_VHAL_SIGNAL_SINE };
int qor_vhal_set_input_signal(uint32_t device, int kind, float amplitude, double frequency);

/* Output tap: while enabled, each cycle appends every output buffer's samples
 * (buffer 0, then buffer 1, ...) to a ring of `samples` floats (0 disables;
 * set only while the device has no started IO proc). A cycle whose samples do
 * not all fit is dropped whole and its samples counted. qor_vhal_tap_read moves up to `max` samples into
 * `out` and answers how many. */
int qor_vhal_set_tap(uint32_t device, uint32_t samples);
size_t qor_vhal_tap_read(uint32_t device, float* out, size_t max);

/* Counters of a device. */
typedef struct qor_vhal_device_stats {
  uint64_t cycles;       /* IO cycles delivered */
  uint64_t late_skips;   /* periods skipped after a late wake-up */
  uint64_t tap_dropped;  /* tap samples dropped */
  uint32_t started_procs;
  uint8_t io_thread_running;
} qor_vhal_device_stats;
int qor_vhal_device_stats_of(uint32_t device, qor_vhal_device_stats* out);

/* How often the named entry point was called since the last reset. */
uint64_t qor_vhal_calls(const char* function);
/* Strings handed out by property reads and not yet released. */
uint64_t qor_vhal_live_strings(void);
/* Listener registrations currently held. */
uint64_t qor_vhal_listener_count(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QOR_VHAL_VHAL_H */
