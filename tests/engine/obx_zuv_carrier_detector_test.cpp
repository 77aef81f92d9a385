// The local-carrier decisions as tables of readings over ticks: each row is
// one call at a time after the case's start, with the answer it must give.
// Every table runs twice, once from an ordinary tick and once across the
// 2^32 wrap of the millisecond tick.
#include "engine/obx_zuv_carrier_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// 'r' a reading with the radio active, 'i' one with the radio inactive,
// 'R' a refusal, 'X' a reset.
struct TRow {
  char Op;
  // Milliseconds after the case's start; RunCase adds its base to it, so the same rows serve both
  // tick ranges. The rows of a case stand in rising order of time, because the detector is stepped
  // through them as they come.
  uint32_t At;
  // Counts for 'r' and 'i' rows only; the 'R' and 'X' rows carry a false that RunCase does not
  // look at.
  bool Reading;
  // Compared as a whole string, so the letters must stand in the order Answer writes them, and ""
  // demands that no flag is set. It is not compared for 'R' and 'X' rows, whose effect shows in
  // the rows after them.
  const char* Want;  // "F" full capture, "S" start, "B" background, "E" end
};

struct TCase {
  const char* Name;
  TZUVCarrierTimes Times;
  uint32_t InitCatch;  // 0: none set
  std::vector<TRow> Rows;
};

// Spells the flags of one Step as letters in a fixed order, so that a start that also asks for
// full capture reads "FS" and a failed row can be read without decoding bits.
std::string Answer(uint8_t a) {
  std::string s;
  if ((a & kCarrierFullCapture) != 0) s += 'F';
  if ((a & kCarrierStart) != 0) s += 'S';
  if ((a & kCarrierBackCapture) != 0) s += 'B';
  if ((a & kCarrierEnd) != 0) s += 'E';
  return s;
}

// The delay has a say only together with the re-arm option, so cases without a refusal leave both
// at their defaults.
TZUVCarrierTimes Times(uint32_t catch_ms, uint32_t lost_ms, bool rearm = false,
                       uint32_t delay = 500) {
  TZUVCarrierTimes t;
  t.CatchMs = catch_ms;
  t.LostMs = lost_ms;
  t.RearmOnRefusal = rearm;
  t.RearmDelayMs = delay;
  return t;
}

const std::vector<TCase>& Cases() {
  // Built on the first call and shared by both table tests. It is const, and the detector that
  // changes belongs to RunCase, so one run cannot disturb the other.
  static const std::vector<TCase> cases = {
      {"catch 0 starts on the first true reading, lost 0 ends on the first false",
       Times(0, 0),
       0,
       {{'r', 0, false, ""},
        {'r', 40, true, "FS"},
        {'r', 80, true, ""},
        {'r', 120, false, "E"},
        {'r', 160, false, ""}}},
      {"a catch of 200 ms counts once 200 ms have passed",
       Times(200, 0),
       0,
       {{'r', 0, true, "F"},
        {'r', 40, true, ""},
        {'r', 199, true, ""},
        {'r', 200, true, "S"},
        {'r', 240, true, ""}}},
      {"a drop before the catch time cancels; the next rise catches anew",
       Times(200, 0),
       0,
       {{'r', 0, true, "F"},
        {'r', 120, false, "B"},
        {'r', 240, false, ""},
        {'r', 280, true, "F"},
        {'r', 440, true, ""},
        {'r', 480, true, "S"}}},
      {"a drop shorter than the lost time keeps the carrier",
       Times(0, 300),
       0,
       {{'r', 0, true, "FS"},
        {'r', 40, false, ""},
        {'r', 300, false, ""},
        {'r', 320, true, ""},
        {'r', 360, false, ""},
        {'r', 640, false, ""},
        {'r', 660, false, "E"},
        {'r', 700, false, ""}}},
      {"with the radio inactive both times count as 0",
       Times(200, 300),
       0,
       {{'i', 0, true, "FS"},
        {'i', 40, false, "E"},
        {'r', 80, true, "F"},
        {'i', 120, true, "S"},
        {'r', 160, false, ""},
        {'i', 200, false, "E"}}},
      {"the initial catch time holds for the first catch only",
       Times(100, 0),
       1000,
       {{'r', 0, true, "F"},
        {'r', 500, true, ""},
        {'r', 1000, true, "S"},
        {'r', 1040, false, "E"},
        {'r', 1080, true, "F"},
        {'r', 1180, true, "S"}}},
      {"a refusal is asked again once per delay while the carrier stays",
       Times(0, 0, true, 500),
       0,
       {{'r', 0, true, "FS"},
        {'R', 100, false, ""},
        {'r', 120, true, ""},
        {'r', 599, true, ""},
        {'r', 600, true, "S"},
        {'r', 640, true, ""},
        {'R', 700, false, ""},
        {'r', 1160, true, ""},
        {'r', 1200, true, "S"},
        {'r', 1240, false, "E"}}},
      {"a carrier gone when the delay ends is not asked for",
       Times(0, 0, true, 500),
       0,
       {{'r', 0, true, "FS"},
        {'R', 100, false, ""},
        {'r', 560, true, ""},
        {'r', 600, false, "E"},
        {'r', 640, false, ""},
        {'r', 700, true, "FS"}}},
      {"a drop that waits out its lost time is not asked for; it ends",
       Times(0, 400, true, 300),
       0,
       {{'r', 0, true, "FS"},
        {'R', 100, false, ""},
        {'r', 140, false, ""},
        {'r', 400, false, ""},
        {'r', 500, false, ""},
        {'r', 540, false, "E"},
        {'r', 600, true, "FS"}}},
      {"a carrier back within its lost time asks and its next drop counts anew",
       Times(0, 400, true, 300),
       0,
       {{'r', 0, true, "FS"},
        {'R', 100, false, ""},
        {'r', 140, false, ""},
        {'r', 420, true, "S"},
        {'r', 460, false, ""},
        {'r', 800, false, ""},
        {'r', 860, false, "E"}}},
      {"a refusal without the re-arm option asks nothing",
       Times(0, 0, false, 500),
       0,
       {{'r', 0, true, "FS"}, {'R', 100, false, ""}, {'r', 600, true, ""}, {'r', 2000, true, ""}}},
      {"a carrier that ends forgets its refusal",
       Times(0, 0, true, 500),
       0,
       {{'r', 0, true, "FS"},
        {'R', 100, false, ""},
        {'r', 140, false, "E"},
        {'r', 700, false, ""},
        {'r', 740, true, "FS"},
        {'r', 1300, true, ""}}},
      {"a reset forgets the carrier and the last reading without an end",
       Times(0, 0),
       0,
       {{'r', 0, true, "FS"},
        {'X', 20, false, ""},
        {'r', 40, true, "FS"},
        {'X', 60, false, ""},
        {'r', 80, false, ""},
        {'r', 120, true, "FS"}}},
      {"a reset drops a pending catch, a pending loss and a refusal",
       Times(200, 300, true, 500),
       0,
       {{'r', 0, true, "F"},
        {'X', 100, false, ""},
        {'r', 250, true, "F"},
        {'r', 450, true, "S"},
        {'r', 490, false, ""},
        {'X', 500, false, ""},
        {'r', 900, false, ""},
        {'r', 940, true, "F"},
        {'r', 1140, true, "S"},
        {'R', 1150, false, ""},
        {'X', 1160, false, ""},
        {'r', 1700, true, "F"}}},
  };
  return cases;
}

void RunCase(const TCase& c, uint32_t base) {
  SCOPED_TRACE(c.Name);
  // A new detector for each case: no catch, loss or refusal can leak from one table into the next,
  // and the order of the cases does not matter.
  TZUVCarrierDetector d;
  d.Configure(c.Times);
  // Set after Configure, so that it is the time in force at the first row: with a catch of 100 and
  // an initial 1000, the rise at 0 starts at 1000 and the later rise at 1080 starts at 1180.
  if (c.InitCatch != 0) d.SetInitCatchTime(c.InitCatch);
  for (const TRow& row : c.Rows) {
    SCOPED_TRACE("at " + std::to_string(row.At) + " op " + std::string(1, row.Op));
    // Unsigned addition wraps by definition: base 0xFFFFFF00 with a row at 300 gives tick 44. The
    // detector must therefore measure times as differences of ticks, not compare the ticks
    // themselves.
    const uint32_t now = base + row.At;
    switch (row.Op) {
      case 'R':
        // A refusal returns nothing to compare. With a delay of 500, one at 100 shows later: the
        // reading at 599 still answers nothing and the one at 600 answers "S".
        d.Refused(now);
        break;
      case 'X':
        d.Reset();
        // A reset gives no "E", so the state is checked here directly: no carrier, no last reading
        // and nothing pending, whichever of them the rows before had set up.
        EXPECT_FALSE(d.CarrierActive());
        EXPECT_FALSE(d.LastReading());
        EXPECT_FALSE(d.CatchPending());
        EXPECT_FALSE(d.LostPending());
        EXPECT_FALSE(d.RefusedPending());
        break;
      default:
        // Both kinds of reading come here; 'i' passes false for an active radio, which makes the
        // catch and lost times count as 0.
        EXPECT_EQ(Answer(d.Step(row.Reading, now, row.Op == 'r')), row.Want);
        break;
    }
  }
}

TEST(CarrierDetector, DecidesEachTableRow) {
  for (const TCase& c : Cases()) RunCase(c, 1000);
}

TEST(CarrierDetector, DecidesEachTableRowAcrossTheTickWrap) {
  // Every case starts shortly before the wrap and crosses it.
  for (const TCase& c : Cases()) RunCase(c, 0xFFFFFF00u);
}

TEST(CarrierDetector, TheInitialCatchTimeIsRestoredByTheFirstCatchOnly) {
  TZUVCarrierDetector d;
  d.Configure(Times(100, 0));
  d.SetInitCatchTime(1000);
  EXPECT_EQ(d.CatchInForce(), 1000u);
  // A start with the radio inactive is no catch: the initial time stays.
  EXPECT_EQ(Answer(d.Step(true, 10, false)), "FS");
  // Had the start with the radio inactive used up the initial time, 100 would be in force here and
  // the catch below would end too early.
  EXPECT_EQ(d.CatchInForce(), 1000u);
  EXPECT_EQ(Answer(d.Step(false, 20, false)), "E");
  EXPECT_EQ(Answer(d.Step(true, 30, true)), "F");
  // The rise came at 30, so 1030 is the first tick at which the full 1000 ms have passed; this
  // completed catch brings the configured 100 back.
  EXPECT_EQ(Answer(d.Step(true, 1030, true)), "S");
  EXPECT_EQ(d.CatchInForce(), 100u);
  // A reset keeps the catch time in force.
  d.Reset();
  // 100 and not 1000: a reset does not bring the initial catch time back either, so a caller who
  // wants it again has to set it again.
  EXPECT_EQ(d.CatchInForce(), 100u);
}

}  // namespace
