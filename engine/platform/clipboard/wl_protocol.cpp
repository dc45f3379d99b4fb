// Interface tables of the wlr data-control protocol, version 2.

#include "engine/platform/clipboard/wl_protocol.hpp"

#include <wayland-client-protocol.h>

namespace pontra::platform::clipboard::wlr {
namespace {

const wl_interface* kTypes[] = {
    nullptr,  // 0: no type (strings, fds)
    nullptr,
    &source_interface,   // 2: create_data_source
    &device_interface,   // 3: get_data_device id
    &wl_seat_interface,  // 4: get_data_device seat
    &source_interface,   // 5: set_selection, set_primary_selection
    &offer_interface,    // 6: data_offer, selection, primary_selection
};

const wl_message kManagerRequests[] = {
    {"create_data_source", "n", kTypes + 2},
    {"get_data_device", "no", kTypes + 3},
    {"destroy", "", kTypes},
};
const wl_message kDeviceRequests[] = {
    {"set_selection", "?o", kTypes + 5},
    {"destroy", "", kTypes},
    {"set_primary_selection", "2?o", kTypes + 5},
};
const wl_message kDeviceEvents[] = {
    {"data_offer", "n", kTypes + 6},
    {"selection", "?o", kTypes + 6},
    {"finished", "", kTypes},
    {"primary_selection", "2?o", kTypes + 6},
};
const wl_message kSourceRequests[] = {
    {"offer", "s", kTypes},
    {"destroy", "", kTypes},
};
const wl_message kSourceEvents[] = {
    {"send", "sh", kTypes},
    {"cancelled", "", kTypes},
};
const wl_message kOfferRequests[] = {
    {"receive", "sh", kTypes},
    {"destroy", "", kTypes},
};
const wl_message kOfferEvents[] = {
    {"offer", "s", kTypes},
};

}  // namespace

const wl_interface manager_interface = {"zwlr_data_control_manager_v1", 2, 3, kManagerRequests, 0, nullptr};
const wl_interface device_interface = {"zwlr_data_control_device_v1", 2, 3, kDeviceRequests, 4, kDeviceEvents};
const wl_interface source_interface = {"zwlr_data_control_source_v1", 1, 2, kSourceRequests, 2, kSourceEvents};
const wl_interface offer_interface = {"zwlr_data_control_offer_v1", 1, 2, kOfferRequests, 1, kOfferEvents};

}  // namespace pontra::platform::clipboard::wlr
