// The fake firmware: events, task priority levels and timers on the virtual
// clock, and the CPU timer.
#include "support/fake_firmware_parts.h"

#include <algorithm>

#include "support/fake_platform.h"

namespace vesk::test::fw {

using namespace detail;

namespace {

// The event handle is the address of its event_record, which the events map owns. An event may use
// a wait or a signal notification, not both, and either kind needs a callback and a priority above
// application and at most high level.
efi::status EFIAPI create_event(uint32_t type, efi::tpl notify_tpl, efi::event_notify notify,
                                void* context, efi::event* out) {
  note("CreateEvent");
  firmware& f = fw();
  if (!out) return efi::invalid_parameter;
  bool wait = (type & efi::evt_notify_wait) != 0;
  bool signal = (type & efi::evt_notify_signal) != 0;
  if (wait && signal) return efi::invalid_parameter;
  if ((wait || signal) &&
      (!notify || notify_tpl <= efi::tpl_application || notify_tpl > efi::tpl_high_level))
    return efi::invalid_parameter;
  auto rec = std::make_unique<event_record>();
  rec->type = type;
  rec->notify_tpl = notify_tpl;
  rec->notify = notify;
  rec->context = context;
  // The raw address is taken before the move, which leaves rec empty.
  efi::event ev = rec.get();
  f.events[ev] = std::move(rec);
  *out = ev;
  return efi::success;
}

}  // namespace

namespace detail {

// Fires a due timer once per call. A periodic timer steps from its previous trigger, not from now,
// so it does not drift: with trigger 100, period 50 and the clock at 230, three calls fire it and
// move the trigger to 150, 200 and 250.
void fire_due_timers(firmware& f) {
  for (auto& [ev, rec] : f.events) {
    if (rec->closed || !rec->armed || f.now_ns() < rec->trigger_ns) continue;
    rec->signaled = true;
    if (rec->period_ns)
      rec->trigger_ns += rec->period_ns;
    else
      rec->armed = false;
    // The callback runs after the timer state is updated, so a callback that arms its own timer
    // again is not overwritten.
    if ((rec->type & efi::evt_notify_signal) && rec->notify) rec->notify(ev, rec->context);
  }
}

}  // namespace detail

namespace {

efi::status EFIAPI set_timer(efi::event ev, efi::timer_delay type, uint64_t trigger) {
  note("SetTimer");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec || !(rec->type & efi::evt_timer)) return efi::invalid_parameter;
  switch (type) {
    case efi::timer_delay::cancel:
      rec->armed = false;
      return efi::success;
    case efi::timer_delay::relative:
    case efi::timer_delay::periodic:
      rec->armed = true;
      // Triggers count units of 100 ns, so a trigger of 10 means 1000 ns from now.
      rec->trigger_ns = f.now_ns() + trigger * 100;
      // A period of 0 marks a one-shot timer, so a periodic request with trigger 0 is given 1 ns
      // to stay periodic.
      rec->period_ns = type == efi::timer_delay::periodic ? std::max<uint64_t>(trigger * 100, 1) : 0;
      return efi::success;
  }
  return efi::invalid_parameter;
}

// Takes the event's signal when it has one.
bool take_signal(event_record* rec, efi::event ev) {
  // A wait notification runs just when the event is polled unsignaled; it may signal the event
  // itself, which is why the flag is tested again below.
  if (!rec->signaled && (rec->type & efi::evt_notify_wait) && rec->notify)
    rec->notify(ev, rec->context);
  if (rec->signaled) {
    rec->signaled = false;
    return true;
  }
  // Unlike the signal, this readiness is not consumed here; it lasts as long as the predicate says
  // so.
  return rec->ready && rec->ready();
}

efi::status EFIAPI check_event(efi::event ev) {
  note("CheckEvent");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec || (rec->type & efi::evt_notify_signal)) return efi::invalid_parameter;
  // Expired timers are turned into signals first, otherwise a timer that is already due would read
  // as not ready.
  fire_due_timers(f);
  return take_signal(rec, ev) ? efi::success : efi::not_ready;
}

// Checks the whole list before consuming a signal, then polls and moves the virtual clock until an
// event is ready. When several are ready, the lowest position in the list wins and the others keep
// their signals.
efi::status EFIAPI wait_for_event(uint64_t count, efi::event* list, uint64_t* index) {
  note("WaitForEvent");
  firmware& f = fw();
  if (f.current_tpl != efi::tpl_application) return efi::unsupported;
  if (!count || !list || !index) return efi::invalid_parameter;
  for (uint64_t i = 0; i < count; i++) {
    event_record* rec = f.event_of(list[i]);
    if (!rec || (rec->type & efi::evt_notify_signal)) {
      *index = i;
      return efi::invalid_parameter;
    }
  }
  for (;;) {
    fire_due_timers(f);
    for (uint64_t i = 0; i < count; i++) {
      if (take_signal(f.event_of(list[i]), list[i])) {
        *index = i;
        return efi::success;
      }
    }
    // Sleep until the earliest armed timer among them.
    uint64_t next = UINT64_MAX;
    for (uint64_t i = 0; i < count; i++) {
      event_record* rec = f.event_of(list[i]);
      if (rec->armed) next = std::min(next, rec->trigger_ns);
    }
    // With no armed timer in the list there is no time to jump to, so the wait is counted and
    // ended with an error rather than hanging the test.
    if (next == UINT64_MAX) {
      f.waits_forever++;
      return efi::device_error;
    }
    // Jumps the clock instead of sleeping: at 1000 with the next trigger at 5000, it advances by
    // 4000.
    if (next > f.now_ns()) f.advance_ns(next - f.now_ns());
  }
}

efi::status EFIAPI signal_event(efi::event ev) {
  note("SignalEvent");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec) return efi::invalid_parameter;
  rec->signaled = true;
  if ((rec->type & efi::evt_notify_signal) && rec->notify) rec->notify(ev, rec->context);
  return efi::success;
}

efi::status EFIAPI close_event(efi::event ev) {
  note("CloseEvent");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec) return efi::invalid_parameter;
  // The record stays in the map. A callback can thus close its own event while fire_due_timers
  // iterates, and the address is not reused for a new event.
  rec->closed = true;
  return efi::success;
}

efi::tpl EFIAPI raise_tpl(efi::tpl new_tpl) {
  note("RaiseTPL");
  efi::tpl old = fw().current_tpl;
  fw().current_tpl = new_tpl;
  return old;
}

void EFIAPI restore_tpl(efi::tpl old) {
  note("RestoreTPL");
  fw().current_tpl = old;
}

// ---- protocol fakes ----------------------------------------------------------

efi::status EFIAPI cpu_get_timer_value(efi::cpu_arch*, uint32_t index, uint64_t* value,
                                       uint64_t* period) {
  // The product is taken in 128 bits because at 2 GHz it would overflow 64 bits after about 9.2
  // virtual seconds.
  firmware& f = fw();
  if (index != 0 || !value) return efi::invalid_parameter;
  if (f.cpu_timer_status != efi::success) return f.cpu_timer_status;
  *value = static_cast<uint64_t>(static_cast<unsigned __int128>(f.now_ns()) * f.cpu_timer_hz /
                                 1'000'000'000u);
  // At the default 2 GHz this gives 500,000 fs, or half a nanosecond per tick.
  if (period) *period = 1'000'000'000'000'000ull / f.cpu_timer_hz;  // femtoseconds
  return efi::success;
}

}  // namespace

void detail::wire_events_services(firmware& f) {
  f.bs.raise_tpl = raise_tpl;
  f.bs.restore_tpl = restore_tpl;
  f.bs.create_event = create_event;
  f.bs.set_timer = set_timer;
  f.bs.wait_for_event = wait_for_event;
  f.bs.signal_event = signal_event;
  f.bs.close_event = close_event;
  f.bs.check_event = check_event;
  f.cpu.get_timer_value = cpu_get_timer_value;
}

uint64_t firmware::now_ns() const { return test::state().now_ns; }

void firmware::advance_ns(uint64_t ns) {
  // The clock moves first, since fire_due_timers compares triggers with the new time.
  test::advance_ns(ns);
  fire_due_timers(*this);
}

// A closed event looks the same as an unknown one, which is how the services reject it.
event_record* firmware::event_of(efi::event ev) {
  auto it = events.find(ev);
  if (it == events.end() || it->second->closed) return nullptr;
  return it->second.get();
}

// Runs the matching callbacks at callback priority and then restores the caller's. The exited flag
// is set last, so the callbacks still see it false.
void firmware::signal_exit_boot_services() {
  efi::tpl saved = current_tpl;
  current_tpl = efi::tpl_callback;
  for (auto& [ev, rec] : events)
    if (!rec->closed && rec->type == efi::evt_signal_exit_boot_services && rec->notify)
      rec->notify(ev, rec->context);
  current_tpl = saved;
  boot_services_exited = true;
}

}  // namespace vesk::test::fw
