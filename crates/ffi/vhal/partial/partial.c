/* A library with only some of the audio entry points: opening it must fail
 * at the first missing one. */
#include "qor_ffi/coreaudio_abi.h"

#include <stddef.h>

/* Keeps the symbol visible to a lookup by name even when the library is built with hidden
   visibility. */
#define EXPORT __attribute__((visibility("default")))

EXPORT qor_ca_bool AudioObjectHasProperty(qor_ca_object o, const qor_ca_address* a) {
  (void)o;
  (void)a;
  return 0;
}

/* Fails without writing *out, so a caller must not use the size after this status. */
EXPORT qor_ca_status AudioObjectGetPropertyDataSize(qor_ca_object o, const qor_ca_address* a,
                                                    uint32_t qs, const void* q, uint32_t* out) {
  (void)o, (void)a, (void)qs, (void)q, (void)out;
  return -50;
}

/* Leaves both *io and the buffer as the caller set them. */
EXPORT qor_ca_status AudioObjectGetPropertyData(qor_ca_object o, const qor_ca_address* a,
                                                uint32_t qs, const void* q, uint32_t* io,
                                                void* out) {
  (void)o, (void)a, (void)qs, (void)q, (void)io, (void)out;
  return -50;
}

/* Answers failure whatever the object or data, so no write appears to succeed. */
EXPORT qor_ca_status AudioObjectSetPropertyData(qor_ca_object o, const qor_ca_address* a,
                                                uint32_t qs, const void* q, uint32_t n,
                                                const void* data) {
  (void)o, (void)a, (void)qs, (void)q, (void)n, (void)data;
  return -50;
}
