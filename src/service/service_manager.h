#pragma once
// Owner of the local inference server process and of the HTTP client to it. Built once at start-up
// and shared; it synchronises itself. The server is not started at construction.
namespace corvel::service {

class ServiceManager {
 public:
  ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
};

}  // namespace corvel::service
