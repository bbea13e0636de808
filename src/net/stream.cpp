/*
 * Gives stream types without a readiness test a wait that succeeds immediately.
 */
#include "net/stream.h"

namespace net {

Task<Result<void>> StreamConn::WaitReadable() {
  co_return Result<void>{};
}

}  // namespace net
