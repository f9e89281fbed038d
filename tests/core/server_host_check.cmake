# Runs quav_check_server_host over a table of accepted and refused names.
cmake_minimum_required(VERSION 3.25)
include(${QUAV_SOURCE_DIR}/cmake/server_host.cmake)
string(REPEAT "a" 63 label63)
string(REPEAT "a" 64 label64)
string(REPEAT "a." 63 dotted126)
set(accepted
  127.100.100.1 0.0.0.0 255.255.255.255
  ::1 :: 2001:db8::1 2001:db8:0:0:0:0:0:1 1:2:3:4:5:6:7:: ::ffff:192.0.2.1 FE80::ABCD
  localhost chat.example.com quav-chat.invalid a.b-c.d x1 ${label63}.com ${dotted126}b)
set(refused
  "" 256.1.1.1 1.2.3 12345 1.2.3.4.5
  2001:db8:0:0:0:0:0:0:1 1::2::3 ::: fe80::1%eth0 [::1] abcde::1 g::1 1:2
  "a b" a_b a..b .a a. -a.com a-.com ${label64}.com ${dotted126}bc "a,b" "a\\b" "a/b")
set(failures 0)
foreach(host IN LISTS accepted)
  quav_check_server_host("${host}" error)
  if(error)
    message(SEND_ERROR "refused '${host}': ${error}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(host IN LISTS refused)
  quav_check_server_host("${host}" error)
  if(NOT error)
    message(SEND_ERROR "accepted '${host}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH accepted n_accepted)
list(LENGTH refused n_refused)
math(EXPR total "${n_accepted} + ${n_refused}")
math(EXPR passed "${total} - ${failures}")
message("${passed} of ${total} host names judged as expected")
