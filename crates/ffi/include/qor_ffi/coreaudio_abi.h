/* The C interface of the audio hardware library that qor_ffi::coreaudio binds
 * at run time.
 *
 * The binding opens the library by path and looks up each function by its
 * name (the names of the system HAL's own entry points); these are the types
 * of those functions and of the data they pass. On Linux the library is one
 * of the project's, each implementing exactly this interface: the ALSA
 * device library (crates/ffi/alsa) or the virtual HAL (crates/ffi/vhal). Layouts are fixed by size asserts below: a buffer list is a
 * 32-bit count followed, from byte 8, by one 16-byte entry per buffer; a
 * stream description is 40 bytes. Status codes are signed 32-bit values,
 * usually four characters read most significant byte first.
 */
#ifndef QOR_FFI_COREAUDIO_ABI_H
#define QOR_FFI_COREAUDIO_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A status: 0 for success, otherwise an error code. */
typedef int32_t qor_ca_status;
/* An object id: the system object is 1, devices and streams get their own. */
typedef uint32_t qor_ca_object;
/* A one-byte truth value (0 false, anything else true). */
typedef uint8_t qor_ca_bool;

/* A property address: what (selector), which side (scope), which element
 * (0 = main, or a channel number for channel names). */
typedef struct qor_ca_address {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
} qor_ca_address;

/* One buffer of an IO cycle: interleaved 32-bit float samples of `channels`
 * channels, `bytes` long. */
typedef struct qor_ca_buffer {
  uint32_t channels;
  uint32_t bytes;
  void* data;
} qor_ca_buffer;

/* A buffer list: `count` entries follow the header (the array is declared
 * with one element; the real length is `count`). */
typedef struct qor_ca_buffer_list {
  uint32_t count;
  qor_ca_buffer buffers[1];
} qor_ca_buffer_list;

/* The description of a stream's sample format (40 bytes). */
typedef struct qor_ca_stream_description {
  double sample_rate;
  uint32_t format_id;
  uint32_t format_flags;
  uint32_t bytes_per_packet;
  uint32_t frames_per_packet;
  uint32_t bytes_per_frame;
  uint32_t channels_per_frame;
  uint32_t bits_per_channel;
  uint32_t reserved;
} qor_ca_stream_description;

/* Flags of a time stamp saying which of its fields hold a value. */
enum {
  QOR_CA_TIME_SAMPLE_VALID = 1u << 0,
  QOR_CA_TIME_HOST_VALID = 1u << 1,
  QOR_CA_TIME_RATE_VALID = 1u << 2
};

/* A time stamp of an IO cycle: the device's sample position and the host
 * clock (CLOCK_MONOTONIC nanoseconds on Linux). */
typedef struct qor_ca_time_stamp {
  double sample_time;
  uint64_t host_time;
  double rate_scalar;
  uint32_t flags;
  uint32_t reserved;
} qor_ca_time_stamp;

/* An opaque IO-proc registration; never null when creation succeeded. */
typedef struct qor_ca_io_proc_tag* qor_ca_io_proc_id;
/* Which streams of one scope an IO proc uses: the property 'suse' of a
 * device, written with the scope ('inpt' or 'outp') in its address. `count`
 * entries of `on` follow (the array is declared with one element), one per
 * stream of the scope in stream order; the size written is
 * offsetof(on) + 4 × count. A library without the property gives every IO
 * proc every stream. */
typedef struct qor_ca_stream_usage {
  qor_ca_io_proc_id proc;
  uint32_t count;
  uint32_t on[1];
} qor_ca_stream_usage;
/* An opaque immutable string reference; released with CFRelease. */
typedef const struct qor_ca_string_tag* qor_ca_string;
/* Any reference that CFRelease accepts. */
typedef const void* qor_ca_ref;

/* The UTF-8 encoding code that CFStringGetCString takes. */
#define QOR_CA_ENCODING_UTF8 0x08000100u

/* Called on the device's IO thread once per cycle. The return value is ignored. */
typedef qor_ca_status (*qor_ca_io_proc)(qor_ca_object device, const qor_ca_time_stamp* now,
                                        const qor_ca_buffer_list* input,
                                        const qor_ca_time_stamp* input_time,
                                        qor_ca_buffer_list* output,
                                        const qor_ca_time_stamp* output_time, void* client);

/* Called on the library's notification thread with the addresses that changed. */
typedef qor_ca_status (*qor_ca_listener_proc)(qor_ca_object object, uint32_t address_count,
                                              const qor_ca_address* addresses, void* client);

/* The entry points, by the name each one is looked up under. */
typedef qor_ca_bool (*qor_ca_AudioObjectHasProperty)(qor_ca_object, const qor_ca_address*);
typedef qor_ca_status (*qor_ca_AudioObjectGetPropertyDataSize)(qor_ca_object, const qor_ca_address*,
                                                               uint32_t qualifier_size,
                                                               const void* qualifier,
                                                               uint32_t* out_size);
typedef qor_ca_status (*qor_ca_AudioObjectGetPropertyData)(qor_ca_object, const qor_ca_address*,
                                                           uint32_t qualifier_size,
                                                           const void* qualifier,
                                                           uint32_t* io_size, void* out_data);
typedef qor_ca_status (*qor_ca_AudioObjectSetPropertyData)(qor_ca_object, const qor_ca_address*,
                                                           uint32_t qualifier_size,
                                                           const void* qualifier, uint32_t size,
                                                           const void* data);
typedef qor_ca_status (*qor_ca_AudioDeviceCreateIOProcID)(qor_ca_object, qor_ca_io_proc,
                                                          void* client, qor_ca_io_proc_id* out_id);
typedef qor_ca_status (*qor_ca_AudioDeviceStart)(qor_ca_object, qor_ca_io_proc_id);
typedef qor_ca_status (*qor_ca_AudioDeviceStop)(qor_ca_object, qor_ca_io_proc_id);
typedef qor_ca_status (*qor_ca_AudioDeviceDestroyIOProcID)(qor_ca_object, qor_ca_io_proc_id);
typedef qor_ca_status (*qor_ca_AudioObjectAddPropertyListener)(qor_ca_object, const qor_ca_address*,
                                                               qor_ca_listener_proc, void* client);
typedef qor_ca_status (*qor_ca_AudioObjectRemovePropertyListener)(qor_ca_object,
                                                                  const qor_ca_address*,
                                                                  qor_ca_listener_proc,
                                                                  void* client);
typedef qor_ca_bool (*qor_ca_CFStringGetCString)(qor_ca_string, char* buffer, long buffer_size,
                                                 uint32_t encoding);
typedef void (*qor_ca_CFRelease)(qor_ca_ref);

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(qor_ca_buffer) == 16, "a buffer entry is 16 bytes");
static_assert(__builtin_offsetof(qor_ca_buffer_list, buffers) == 8, "entries start at byte 8");
static_assert(sizeof(qor_ca_stream_description) == 40, "a stream description is 40 bytes");
static_assert(__builtin_offsetof(qor_ca_stream_usage, on) == 12, "stream flags start at byte 12");
#else
_Static_assert(sizeof(qor_ca_buffer) == 16, "a buffer entry is 16 bytes");
_Static_assert(__builtin_offsetof(qor_ca_buffer_list, buffers) == 8, "entries start at byte 8");
_Static_assert(sizeof(qor_ca_stream_description) == 40, "a stream description is 40 bytes");
_Static_assert(__builtin_offsetof(qor_ca_stream_usage, on) == 12, "stream flags start at byte 12");
#endif

#endif /* QOR_FFI_COREAUDIO_ABI_H */
