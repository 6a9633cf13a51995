#include "streaming/streaming_manager.h"

namespace corvel::streaming {

StreamingManager::StreamingManager(std::shared_ptr<service::ServiceManager> service)
    : service_(std::move(service)) {}

}  // namespace corvel::streaming
