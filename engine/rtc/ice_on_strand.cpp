#include "engine/rtc/ice_on_strand.hpp"

#include <mutex>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::rtc {
namespace {

// Where a wake-up finds the transport: filled once the transport exists, read on the strand.
struct Cell {
  std::mutex mu;
  std::weak_ptr<IceTransport> transport;

  std::shared_ptr<IceTransport> get() {
    std::lock_guard lock(mu);
    return transport.lock();
  }
};

void post_drain(const rt::Executor& strand, const std::shared_ptr<Cell>& cell) {
  rt::post_to(strand, [cell] {
    if (auto t = cell->get()) t->drain();
  });
}

}  // namespace

Result<std::shared_ptr<IceTransport>> create_ice_transport_on(const rt::Executor& strand, IceConfig config) {
  auto cell = std::make_shared<Cell>();
  auto created = IceTransport::create(std::move(config), [strand, cell] { post_drain(strand, cell); });
  if (!created) return fail(created.error());
  std::shared_ptr<IceTransport> transport(std::move(*created));
  {
    std::lock_guard lock(cell->mu);
    cell->transport = transport;
  }
  // A wake-up that came before the cell was filled found nothing; this drain takes over what it announced.
  post_drain(strand, cell);
  return transport;
}

}  // namespace pontra::rtc
