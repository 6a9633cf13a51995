#include "service/service_manager.h"

namespace corvel::service {

ServiceManager::ServiceManager() = default;

}  // namespace corvel::service
