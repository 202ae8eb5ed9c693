#include "main/outcomes.h"

int outcome_status(Run_Verdict verdict) {
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.verdict == verdict) return outcome.status;
  }
  return 4;  // not reached: outcomes_test finds a row for every verdict
}
