#pragma once
// The question "is there a system service of this name, and does it run?". A machine without a
// service manager answers -1 for every name, and the status refresh then searches the processes.

#include <string>

namespace orv {

class ServiceQuery {
public:
    virtual ~ServiceQuery() = default;
    // 2 running, 1 stopped, 0 another state or no such service, -1 no service manager or the query failed.
    // The caller takes any other positive answer as a service that does not run.
    virtual int QueryScmState(const std::string& serviceName) = 0;
};

class NoServiceManager final : public ServiceQuery {
public:
    int QueryScmState(const std::string&) override { return -1; }
};

}  // namespace orv
