#include "update/outcomes.h"

#include <algorithm>
#include <iterator>

int outcome_status(Run_Verdict verdict) {
  const Outcome* found =
      std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                   [verdict](const Outcome& outcome) { return outcome.verdict == verdict; });
  // The end is not reached: outcomes_test finds a row for every verdict.
  return found != std::end(kOutcomes) ? found->status : 4;
}
