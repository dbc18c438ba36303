// A one-slot queue of stop signals. Subscribe() installs a handler for the
// given signals that puts the first one into the slot; any later signal
// changes nothing. Wait() blocks until the slot is filled.
//
// A handler (rather than blocking the signals and reading them with sigwait or
// signalfd) works whatever threads exist and whatever their signal masks:
// threads that libraries started earlier, with the signals unblocked, would
// otherwise take the signal by its default action and end the process.
// Before Subscribe() the signals keep their default action.
#pragma once

#include <initializer_list>

namespace bam {

class SignalQueue {
 public:
  // Creates the process's one queue and subscribes it to `signals`. Call once.
  static SignalQueue& Subscribe(std::initializer_list<int> signals);

  // Blocks until a subscribed signal has arrived and returns its number.
  int Wait();

 private:
  SignalQueue() = default;
};

}  // namespace bam
