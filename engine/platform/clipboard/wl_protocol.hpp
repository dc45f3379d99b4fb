#pragma once

// The four interfaces of the wlr data-control protocol (version 2), declared from the published protocol since
// the distribution ships neither its header nor its XML.

#include <wayland-client-core.h>

namespace pontra::platform::clipboard::wlr {

extern const wl_interface manager_interface;  // zwlr_data_control_manager_v1
extern const wl_interface device_interface;   // zwlr_data_control_device_v1
extern const wl_interface source_interface;   // zwlr_data_control_source_v1
extern const wl_interface offer_interface;    // zwlr_data_control_offer_v1

// Request opcodes.
enum : unsigned { manager_create_data_source = 0, manager_get_data_device = 1, manager_destroy = 2 };
enum : unsigned { device_set_selection = 0, device_destroy = 1 };
enum : unsigned { source_offer = 0, source_destroy = 1 };
enum : unsigned { offer_receive = 0, offer_destroy = 1 };

// Event listeners, in the protocol's event order.
struct DeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime_type, int fd);
  void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime_type);
};

}  // namespace pontra::platform::clipboard::wlr
