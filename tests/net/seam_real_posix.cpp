// The Linux backend of the platform layer compiled with its socket, wait,
// thread-start, wake-signal, sleep and address-list entries renamed real_*, so
// that seam_platform.cpp can stand in front of them. Only test programs link
// this.
#define plat_resolve real_plat_resolve
#define plat_addr_free real_plat_addr_free
#define plat_socket_open real_plat_socket_open
#define plat_socket_close real_plat_socket_close
#define plat_connect_start real_plat_connect_start
#define plat_wait_connected real_plat_wait_connected
#define plat_wait_readable_or_woken real_plat_wait_readable_or_woken
#define plat_send real_plat_send
#define plat_recv real_plat_recv
#define plat_thread_start real_plat_thread_start
#define plat_wake_signal real_plat_wake_signal
#define plat_sleep_ms real_plat_sleep_ms
#include "platform/posix/platform_posix.cpp"
