#pragma once
// The system's USB devices through libusb-1.0. The library is started at the
// first listing (a failure to start is a listing failure, retried at the
// next); it never logs. Names and serials come from sysfs, so a device that
// is not an Android phone is never opened.

#include <memory>

#include "usb_host/bus.hpp"

namespace usb_host::libusb {

std::shared_ptr<bus::Bus> system_bus();

}  // namespace usb_host::libusb
