#pragma once
// The callbacks the audio library calls: the IO trampoline on the device's IO
// thread and the overload trampoline on its notification thread. Realtime
// code: no allocation, lock, wait or throw.

#include "qor_ffi/coreaudio.hpp"

namespace qor_ffi::coreaudio::detail {

/// Client data: a `std::shared_ptr<IoProc>*` owned by the registration.
/// Calls the proc with the output view, or, while the realtime graph is
/// poisoned, zeroes the output and counts a silenced cycle instead.
qor_ca_status io_trampoline(qor_ca_object device, const qor_ca_time_stamp* now,
                            const qor_ca_buffer_list* input, const qor_ca_time_stamp* input_time,
                            qor_ca_buffer_list* output, const qor_ca_time_stamp* output_time,
                            void* client);

/// Client data: a `std::shared_ptr<InputIoProc>*` owned by the registration.
/// Calls the proc with the cycle's input time stamp (the cycle's own when the
/// library gives none) and the input view.
qor_ca_status input_trampoline(qor_ca_object device, const qor_ca_time_stamp* now,
                               const qor_ca_buffer_list* input, const qor_ca_time_stamp* input_time,
                               qor_ca_buffer_list* output, const qor_ca_time_stamp* output_time,
                               void* client);

/// Client data: a `std::shared_ptr<std::atomic<std::uint64_t>>*` owned by the
/// registration; adds the number of overload addresses in the notification.
qor_ca_status overload_trampoline(qor_ca_object object, std::uint32_t address_count,
                                  const qor_ca_address* addresses, void* client);

}  // namespace qor_ffi::coreaudio::detail
