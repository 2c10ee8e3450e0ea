/* The ALSA device library: a shared library (libqor_alsa_hal.so) with the
 * entry points of qor_ffi/coreaudio_abi.h, so that the device interface binds
 * it by path exactly as it binds the virtual HAL, and plays through and
 * records from the machine's sound devices with libasound.
 *
 * Devices: every PCM that ALSA's name hints list ("pcm" hints of every card
 * and of the configuration), plus "default" when the configuration defines it
 * without a hint. The uid of a device is its PCM name ("default",
 * "hw:CARD=PCH,DEV=0", ...), the same on every run; the name is the hint's
 * description with its lines joined by ", " (the PCM name when there is
 * none). The system object is 1; devices and their streams get ids from 2 up,
 * and a uid keeps its id for the life of the process. A device offers an
 * output stream when the hint allows playback and an input stream when it
 * allows capture; when the hint names neither side (every PCM of a
 * configuration), a side whose PCM does not open at all while the other does
 * is not offered (an "asym" PCM with only a capture slave only captures).
 * The default output is "default" when it plays, else the first device that
 * plays (likewise the default input).
 *
 * Each device is probed (opened without blocking, its hardware parameter
 * space read, closed) when first described: its nominal rate is 48000 Hz when
 * accepted, else the accepted standard rate nearest to it; its buffer frame
 * size (the ALSA period) is 512 when accepted, else the nearest accepted size;
 * its channels are 2 when accepted, else the fewest it takes. The virtual
 * format of its streams is interleaved 32-bit float when the device takes one
 * of float, S32, S24 (in 32 bits), S24 packed or S16 (little-endian, in this
 * order of preference); a device that takes none of them reports the format it
 * does take, and starting it answers '!dat'. A device that cannot be probed
 * answers the probe's status for every property that needs the probe.
 *
 * IO: a device's IO runs while any of its IO procs is started. A proc uses
 * the device's output when it has one and its input only when it asks for it
 * with the stream usage property ('suse', scope 'inpt', see coreaudio_abi.h)
 * or the device only captures; 'suse' with scope 'outp' turns its output
 * off. Starting IO opens the PCM of each side the started procs use
 * (interleaved access, the chosen format, channels and rate exactly, the
 * period as the buffer frame size, three periods of buffer; the capture side
 * of a duplex device at exactly the playback's period) on the calling thread,
 * so that a device that cannot open or refuses the configuration answers at
 * once: '!hog' when it is busy, '!dev' when it does not exist, '!dat' when it
 * refuses the format, rate or period, else the negated errno. So the
 * microphone of a duplex device is opened only while a proc that asked for
 * input runs; a proc that starts or stops and changes the sides needed
 * reopens the device's PCMs. One IO thread per started device then waits for
 * a period of room in the playback PCM and a period of input in the capture
 * PCM, reads the input and converts it to interleaved float (integer samples
 * divided by their full scale), calls every started IO proc with that input
 * (one buffer; none for a proc that did not ask) and a zeroed float output
 * buffer of one period (none without playback), converts the output to the
 * device's format and writes it. A PCM that runs faster than real time (the
 * null plugin, a file plugin over it) is paced by absolute-deadline sleeps one
 * period apart instead. The input time stamp's sample time counts the frames
 * read, plus a buffer for each overrun. Nothing in the IO loop allocates or
 * takes a lock. An underrun or an overrun counts one processor overload
 * ("over") and the stream is prepared again; any other read or write error
 * means the device has gone: it is reported not alive ("livn") and its IO
 * procs are not called again. Stopping the last IO proc stops the IO thread
 * and closes the PCMs (dropping what they still queue). A call to create,
 * start, stop or destroy an IO proc from inside an IO proc is refused with
 * 'nope'. The capture side is probed on its own: its channels and format may
 * differ from the playback side's, and its stream answers its own probe's
 * status when the capture PCM cannot be probed.
 *
 * Writable properties: the nominal rate ('nsrt', 8 bytes) and the buffer
 * frame size ('fsiz', 4 bytes), to values the probe found accepted ('!dat' /
 * 'nope' otherwise); a started device reopens its PCM with the new value.
 *
 * Notifications, on one notification thread in order: "over" per underrun,
 * "livn" when a device goes, "gone" when IO starts or stops, "nsrt" and
 * "fsiz" when they are written, and, while any listener is registered, a look
 * at the device list every second: "dev#" when it changed, "livn" for each
 * device that left it and "dOut" / "dIn " when the defaults changed.
 */
#ifndef QOR_ALSA_ALSA_HAL_H
#define QOR_ALSA_ALSA_HAL_H

#include "qor_ffi/coreaudio_abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For tests: the next write of the device's IO thread fails with `error`
 * (a negated errno, e.g. -EPIPE for an underrun, -ENODEV for a device that
 * was unplugged). Answers 0, or -1 when the device is unknown. */
int qor_alsa_hal_inject_write_error(uint32_t device, int error);
/* For tests: the next read of the device's IO thread fails with `error`
 * (-EPIPE for an overrun, -ENODEV for a device that went). */
int qor_alsa_hal_inject_read_error(uint32_t device, int error);
/* For tests: the device runs in this ALSA format ("S16_LE", "S32_LE", ...,
 * on both sides) instead of the one it prefers; its probe must find the
 * format taken. Only while none of its IO procs is started. Answers 0, or -1
 * when the device is unknown, running, or does not take the format. */
int qor_alsa_hal_force_format(uint32_t device, const char* alsa_format_name);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QOR_ALSA_ALSA_HAL_H */
