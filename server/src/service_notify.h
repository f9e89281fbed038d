// Tells the service manager that started the server (systemd with
// Type=notify) where the server stands: a datagram of "KEY=VALUE" lines to
// the Unix socket named in $NOTIFY_SOCKET (a path, or an abstract name
// written with a leading '@'), as sd_notify(3) does, without libsystemd.
// Without $NOTIFY_SOCKET every call does nothing.
//
// Threads: one thread at a time (the server's event loop); no locks.
#pragma once

#include <string>

#include "logger.h"

namespace quav_server {

class ServiceNotifier {
public:
    // The socket named by $NOTIFY_SOCKET, read now; a send that fails is
    // logged as a warning.
    explicit ServiceNotifier(Logger log);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Every listener is up ("READY=1"), with status as STATUS=.
    void ready(const std::string& status);
    // A reload begins ("RELOADING=1" and MONOTONIC_USEC=, the monotonic
    // clock now); ready() tells that it ended.
    void reloading();
    // The drain begins ("STOPPING=1").
    void stopping(const std::string& status);
    // STATUS= alone: a short text for "systemctl status".
    void status(const std::string& status);

private:
    void send(const std::string& message);

    Logger log_;
    std::string address_; // $NOTIFY_SOCKET; empty: no service manager
    int fd_ = -1;
};

} // namespace quav_server
