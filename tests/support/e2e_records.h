// Matching a service's log records against what a test expects: exact texts,
// or predicates for the parts that follow the clock (a time, a duration), and
// sequences whose records interleave with those of other threads (concurrent
// check runs, the main thread's stop records); and the records of one kind,
// picked by their prefix. Pure functions, no threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bam::testing {

// One expected record: its exact text, or a description and a predicate.
struct Expect {
  std::string text;
  std::function<bool(const std::string&)> predicate;  // empty: the record must equal `text`

  bool Matches(const std::string& record) const { return predicate ? predicate(record) : record == text; }
};

Expect Exactly(std::string text);
Expect Like(std::string description, std::function<bool(const std::string&)> predicate);

// Records expected in this order.
using Expected = std::vector<Expect>;

// `records` is exactly `expected`, in order.
::testing::AssertionResult RecordsAre(const std::vector<std::string>& records, const Expected& expected);

// `records` is exactly an interleaving of the sequences: every record belongs
// to one sequence, and each sequence keeps its order. A sequence is given by
// its alternatives (for example every order in which a run may post its
// alerts), of which any one may match.
::testing::AssertionResult RecordsInterleave(const std::vector<std::string>& records,
                                             const std::vector<std::vector<Expected>>& sequences);

// The records in [from, to) of `records`.
std::vector<std::string> Slice(const std::vector<std::string>& records, size_t from, size_t to);

// The records that begin with `prefix`, in order.
std::vector<std::string> StartingWith(const std::vector<std::string>& records, const std::string& prefix);

// Where the first record equal to `text` stands, or npos.
size_t IndexOf(const std::vector<std::string>& records, const std::string& text);

// The records one per line, numbered, for failure messages.
std::string Listing(const std::vector<std::string>& records);

}  // namespace bam::testing
