#pragma once
// The terminal side's time limits and clock. The defaults are the working
// values; tests shorten them and drive the clock.
#include <chrono>
#include <functional>

namespace terminal {

struct Timing {
  std::chrono::milliseconds probeTimeout{3000};  // one TCP attempt of Probe
  std::chrono::milliseconds probePause{1000};    // between attempts
  int probeTries = 3;
  std::chrono::milliseconds varadPollInterval{1000};
  std::chrono::milliseconds varadPollTimeout{250000};
  std::chrono::milliseconds varadResumeLimit{6000};  // the status poll of a lost answer
  std::chrono::milliseconds mockDelay{300};          // the simulated approvals of the demo mode
};

// The process-wide values (change them only before terminal work starts).
Timing& timing();

// The wall clock in milliseconds since the Unix epoch; tests install their own.
void setClock(std::function<double()> nowMs);

}  // namespace terminal
