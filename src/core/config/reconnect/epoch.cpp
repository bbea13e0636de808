#include "core/config/reconnect/epoch.h"

namespace config::reconnect {

ConnectionEpoch& connectionEpoch() {
  static ConnectionEpoch* epoch = new ConnectionEpoch();  // never destroyed: read at exit by tasks
  return *epoch;
}

}  // namespace config::reconnect
