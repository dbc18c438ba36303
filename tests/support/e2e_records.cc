/*
 * Compares a service's log records with expected sequences, either one to one (RecordsAre) or as a
 * merge of several sequences that each keep their own order (RecordsInterleave). The merge is a
 * backtracking search, repeated for each combination of the sequences' alternatives. Failures
 * print numbered listings of both sides, and the small helpers at the end cut and search record
 * lists.
 */
#include "support/e2e_records.h"

#include <set>
#include <sstream>

namespace bam::testing {
namespace {

std::string Describe(const Expected& expected) {
  std::ostringstream out;
  for (size_t i = 0; i < expected.size(); ++i) out << "  " << i << ": " << expected[i].text << "\n";
  return out.str();
}

// Whether records[sum(pos)...] can be matched by the sequences from `pos` on.
// `failed` remembers the positions already found hopeless.
bool Interleaves(const std::vector<std::string>& records, const std::vector<const Expected*>& sequences,
                 std::vector<size_t>& pos, std::set<std::vector<size_t>>& failed) {
  // Each record consumed has advanced exactly one sequence by one, so the sum of the positions is
  // the index of the next record.
  size_t next = 0;
  for (size_t p : pos) next += p;
  if (next == records.size()) {
    // Running out of records is a match only if each sequence is used up as well; a missing last
    // record fails here.
    for (size_t i = 0; i < sequences.size(); ++i) {
      if (pos[i] != sequences[i]->size()) return false;
    }
    return true;
  }
  if (failed.count(pos) != 0) return false;
  // A record may fit several sequences, so a choice can prove wrong later. With sequences x,y and
  // x,z and records x,z,x,y, taking the first x from the first sequence fails at z, and the search
  // goes back to take it from the second.
  for (size_t i = 0; i < sequences.size(); ++i) {
    const Expected& sequence = *sequences[i];
    if (pos[i] == sequence.size() || !sequence[pos[i]].Matches(records[next])) continue;
    ++pos[i];
    const bool ok = Interleaves(records, sequences, pos, failed);
    // Restored before the result is looked at, so `pos` is again the position this call began with
    // when it goes into `failed`.
    --pos[i];
    if (ok) return true;
  }
  // The rest of the search depends on `pos` alone, so a failed position need not be tried again.
  // Two sequences of 20 have at most 21 * 21 = 441 positions, far fewer than their interleavings.
  failed.insert(pos);
  return false;
}

}  // namespace

Expect Exactly(std::string text) { return Expect{std::move(text), {}}; }

Expect Like(std::string description, std::function<bool(const std::string&)> predicate) {
  return Expect{std::move(description), std::move(predicate)};
}

::testing::AssertionResult RecordsAre(const std::vector<std::string>& records, const Expected& expected) {
  // The common part is compared before the sizes, so a missing record in the middle is reported
  // where the lists first differ.
  for (size_t i = 0; i < records.size() && i < expected.size(); ++i) {
    if (!expected[i].Matches(records[i])) {
      return ::testing::AssertionFailure() << "record " << i << " is\n  " << records[i] << "\nexpected\n  "
                                           << expected[i].text << "\nrecords:\n"
                                           << Listing(records);
    }
  }
  if (records.size() != expected.size()) {
    return ::testing::AssertionFailure() << records.size() << " records, expected " << expected.size()
                                         << "\nrecords:\n"
                                         << Listing(records) << "expected:\n"
                                         << Describe(expected);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RecordsInterleave(const std::vector<std::string>& records,
                                             const std::vector<std::vector<Expected>>& sequences) {
  // Every combination of one alternative per sequence.
  std::vector<size_t> choice(sequences.size(), 0);
  // Must come before the loop, which takes alternative 0 of each sequence at once.
  for (const auto& alternatives : sequences) {
    if (alternatives.empty()) return ::testing::AssertionFailure() << "a sequence without alternatives";
  }
  for (;;) {
    std::vector<const Expected*> chosen;
    for (size_t i = 0; i < sequences.size(); ++i) chosen.push_back(&sequences[i][choice[i]]);
    std::vector<size_t> pos(sequences.size(), 0);
    // Made anew for each combination, because positions found hopeless hold only for the sequences
    // chosen now.
    std::set<std::vector<size_t>> failed;
    if (Interleaves(records, chosen, pos, failed)) return ::testing::AssertionSuccess();
    // Counts through the combinations like an odometer whose first digit turns fastest: with 2 and
    // 3 alternatives it goes (0,0), (1,0), (0,1) and so on through 6. When all digits wrap, i
    // reaches the end and the search is over.
    size_t i = 0;
    while (i < sequences.size() && ++choice[i] == sequences[i].size()) choice[i++] = 0;
    if (i == sequences.size()) break;
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the records are no interleaving of the expected sequences\nrecords:\n" << Listing(records);
  for (size_t i = 0; i < sequences.size(); ++i) {
    failure << "sequence " << i << " (first of " << sequences[i].size() << " alternatives):\n"
            << Describe(sequences[i][0]);
  }
  return failure;
}

// Out-of-range bounds are clamped: of 5 records, 3 to 99 gives the last two and 4 to 2 gives none.
// An npos from IndexOf thus means the end of the list.
std::vector<std::string> Slice(const std::vector<std::string>& records, size_t from, size_t to) {
  if (from > records.size()) from = records.size();
  if (to > records.size()) to = records.size();
  if (to < from) to = from;
  return std::vector<std::string>(records.begin() + static_cast<std::ptrdiff_t>(from),
                                  records.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<std::string> StartingWith(const std::vector<std::string>& records, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    if (r.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

// Compares whole records, not prefixes, and returns npos when none is equal.
size_t IndexOf(const std::vector<std::string>& records, const std::string& text) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i] == text) return i;
  }
  return std::string::npos;
}

std::string Listing(const std::vector<std::string>& records) {
  std::ostringstream out;
  for (size_t i = 0; i < records.size(); ++i) out << "  " << i << ": " << records[i] << "\n";
  return out.str();
}

}  // namespace bam::testing
