// The one way both logs put bytes on a file descriptor.
#ifndef KAVO_LOGGER_WRITE_H_
#define KAVO_LOGGER_WRITE_H_

#include <string_view>

namespace kavo::logger::internal {

// Writes all of `data` to `fd`: one write(2) unless the descriptor takes
// less at once (a full pipe) or a signal interrupts it, in which case the
// rest follows. A process-wide lock is held throughout, so data written
// through here (plain lines and structured records alike) never interleaves
// with other data written through here, whatever its size. Returns 0, or the
// errno of the write that failed.
//
// Safe for concurrent use.
int WriteWhole(int fd, std::string_view data);

}  // namespace kavo::logger::internal

#endif  // KAVO_LOGGER_WRITE_H_
