#pragma once
// A history of many records for the benchmarks, in the database file of `paths`: the schema as
// the application makes it, the records inserted as its inserts are (the triggers keep the
// full-text index and the count) but in one transaction. Every 20th record's text holds the word
// "common", every 1000th "rare". Record n has the id record_id(n) and is the n-th oldest.
#include <string>

#include "support/paths.h"

namespace corvel::bench {

std::string history_record_id(int n);

// False, with the reason on standard error, when the file could not be made.
bool fill_history(const support::Paths& paths, int records);

}  // namespace corvel::bench
