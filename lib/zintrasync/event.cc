/*
 * Fires under call_once, flag before signal, so a waiter woken by Done() finds HasFired() true.
 */
#include "lib/zintrasync/event.h"

namespace zintra::zintrasync {

bool Event::Fire() {
  bool fired_now = false;
  std::call_once(o_, [&] {
    fired_.store(1, std::memory_order_release);
    c_.Set();
    fired_now = true;
  });
  return fired_now;
}

}  // namespace zintra::zintrasync
