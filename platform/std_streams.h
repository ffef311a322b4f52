// The mode of the process's standard output and standard error.
#ifndef KAVO_PLATFORM_STD_STREAMS_H_
#define KAVO_PLATFORM_STD_STREAMS_H_

namespace kavo::platform {

// Makes standard output and standard error carry exactly the bytes written
// to them, so that a line ends in one LF on every system. Windows' C
// runtime opens both in text mode, which writes each LF as CR LF; on POSIX
// they already carry bytes and nothing changes. Call once at the start of
// main, before anything is written. Not thread-safe.
void WriteStandardStreamsAsBytes();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_STD_STREAMS_H_
