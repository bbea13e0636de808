# lwIP 2.1.3, unpacked from Debian's source package by scripts/setup into the build tree, built as
# a static library with our own options (src/core/stack/port). Debian's prebuilt liblwip is not
# used: it is built for threads, with fixed 64 KiB windows and without the per-pcb hooks we need.
set(LWIP_PRISTINE_DIR ${CMAKE_BINARY_DIR}/_deps/lwip)
if(NOT EXISTS ${LWIP_PRISTINE_DIR}/src/include/lwip/init.h)
  message(FATAL_ERROR "lwIP source not found in ${LWIP_PRISTINE_DIR}. Run: BUILD_DIR=${CMAKE_BINARY_DIR} scripts/setup")
endif()

# Our patches (cmake/lwip/*.patch, each saying why) are applied to a copy of the unpacked source;
# the unpacked package itself stays as Debian ships it.
file(GLOB VL_LWIP_PATCHES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lwip/*.patch)
list(SORT VL_LWIP_PATCHES)
set(LWIP_DIR ${CMAKE_BINARY_DIR}/_deps/lwip-patched)
# The copy is made again when a patch or the unpacked source changes.
file(SHA256 ${LWIP_PRISTINE_DIR}/src/core/tcp_in.c vl_lwip_stamp)
string(APPEND vl_lwip_stamp "\n")
foreach(p IN LISTS VL_LWIP_PATCHES)
  file(SHA256 ${p} h)
  string(APPEND vl_lwip_stamp "${h}\n")
endforeach()
set(vl_lwip_old_stamp "")
if(EXISTS ${LWIP_DIR}/vl-patches.stamp)
  file(READ ${LWIP_DIR}/vl-patches.stamp vl_lwip_old_stamp)
endif()
if(NOT vl_lwip_old_stamp STREQUAL vl_lwip_stamp OR NOT EXISTS ${LWIP_DIR}/src/include/lwip/init.h)
  find_program(VL_PATCH patch REQUIRED)
  file(REMOVE_RECURSE ${LWIP_DIR})
  file(MAKE_DIRECTORY ${LWIP_DIR})
  # A plain copy, with new times: a file a patch no longer changes must still be rebuilt.
  execute_process(COMMAND cp -R ${LWIP_PRISTINE_DIR}/src ${LWIP_DIR}/src RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot copy the lwIP source to ${LWIP_DIR}")
  endif()
  foreach(p IN LISTS VL_LWIP_PATCHES)
    execute_process(COMMAND ${VL_PATCH} -p1 --forward --quiet --no-backup-if-mismatch -i ${p}
                    WORKING_DIRECTORY ${LWIP_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE ${LWIP_DIR})
      message(FATAL_ERROR "lwIP patch ${p} does not apply:\n${out}")
    endif()
  endforeach()
  file(WRITE ${LWIP_DIR}/vl-patches.stamp "${vl_lwip_stamp}")
endif()

# Only what a raw-API, IPv4-only, interface-less stack needs: no sockets, netconn, DHCP, ARP, IPv6.
set(VL_LWIP_SOURCES
  ${LWIP_DIR}/src/core/init.c
  ${LWIP_DIR}/src/core/def.c
  ${LWIP_DIR}/src/core/inet_chksum.c
  ${LWIP_DIR}/src/core/ip.c
  ${LWIP_DIR}/src/core/mem.c
  ${LWIP_DIR}/src/core/memp.c
  ${LWIP_DIR}/src/core/netif.c
  ${LWIP_DIR}/src/core/pbuf.c
  ${LWIP_DIR}/src/core/stats.c
  ${LWIP_DIR}/src/core/sys.c
  ${LWIP_DIR}/src/core/tcp.c
  ${LWIP_DIR}/src/core/tcp_in.c
  ${LWIP_DIR}/src/core/tcp_out.c
  ${LWIP_DIR}/src/core/timeouts.c
  ${LWIP_DIR}/src/core/udp.c
  ${LWIP_DIR}/src/core/ipv4/icmp.c
  ${LWIP_DIR}/src/core/ipv4/ip4.c
  ${LWIP_DIR}/src/core/ipv4/ip4_addr.c
  ${LWIP_DIR}/src/core/ipv4/ip4_frag.c
  ${PROJECT_SOURCE_DIR}/src/core/stack/port/sys_arch.c)

add_library(vl_lwip STATIC ${VL_LWIP_SOURCES})
# Our options and arch port come first, so the port folder of the Debian package is never used.
target_include_directories(vl_lwip SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/src/core/stack/port
                           ${LWIP_DIR}/src/include)
set_target_properties(vl_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(vl_lwip PRIVATE -w)
if(VL_SANITIZE)
  target_compile_options(vl_lwip PRIVATE -fsanitize=${VL_SANITIZE} -fno-omit-frame-pointer)
endif()
