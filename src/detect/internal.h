#pragma once
// Records and helpers shared by the analysis driver and the detectors. Not
// for use outside the detect package.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "story/story.h"
#include "telemetry/model.h"

namespace lapwright::detect::internal {

using telemetry::CarSample;
using telemetry::CarSpan;
using telemetry::Frame;
using telemetry::SessionTelemetry;

struct lapSummary {
  std::int64_t lap = 0;
  int startIdx = 0;
  int endIdx = 0;  // inclusive
  double timeS = 0;
  bool clean = false;
  bool onPit = false;
  // Only a piece of a lap: the recording began or ended inside it. Its time
  // is no lap time, so it stays out of the median and the lap-pace judgements.
  bool fragment = false;
};

struct momentCandidate {
  std::string kind;
  int frameIdx = 0;
  std::int64_t lap = 0;
  double sessionTimeS = 0;
  double distPct = 0;
  double severity = 0;
  std::string titleTemplate;  // may hold {{SELF}} and {{RIVAL}}
  std::string breakdownTmpl;
  std::int64_t rivalCarIdx = -1;
  story::MomentTelemetry telemetry;
};

// A close fight as the position detector finds it. A long close race holds
// one on most frames, so only this much is kept of each; the candidate, with
// its texts and snapshot, is made for the few that selection picks.
struct closeFight {
  int frameIdx = 0;
  std::int64_t rivalCarIdx = -1;
  double gap = 0;
};

// What the position detector finds, each list in frame order. No frame has
// both a change of position and a close fight.
struct positionFindings {
  std::vector<momentCandidate> changes;
  std::vector<closeFight> fights;
};

// What selection reads of a candidate. `kind` views the candidate's kind (or
// a literal), which must outlive the key.
struct selectionKey {
  double severity = 0;
  double sessionTimeS = 0;
  std::string_view kind;
};

struct RivalGap {
  std::int64_t carIdx = -1;
  double gap = 0;
  bool found = false;
};

// Rounding half away from zero to 1/2/3 decimals, negative zero becomes zero.
double round1(double v);
double round2(double v);
double round3(double v);
double clamp(double v, double lo, double hi);

std::vector<lapSummary> summarizeLaps(const SessionTelemetry& t);
// The clean-lap rule of the lap judgements (best lap, purple lap, the lap
// table): the summary's clean flag, a whole lap rather than a piece left by
// the start or end of the recording, and no mistake on it (an off-track
// excursion or a pace loss as the mistake detector reads them).
bool isCleanLap(const SessionTelemetry& t, const std::vector<lapSummary>& laps, std::size_t lapIdx);
// A pace loss between two consecutive frames, as the mistake detector reports
// it: at least 95 km/h shed, off pit road, from above 30 m/s.
bool isPaceLoss(const Frame& prev, const Frame& fr);
// Whether the recording is of a race: its session type says so, or it says
// nothing (recordings without a session type are read as races).
bool isRaceSession(const SessionTelemetry& t);

// Story-text forms of numbers. fixedText is %.Nf that never prints a
// negative zero ("-0.00" reads as a loss). kphText is the whole km/h that the
// viewer shows for the stored speed (round1 of the speed, then to the
// nearest whole number, halves up as the page's Math.round does), so that a
// title and the speed card beside it agree.
std::string fixedText(double v, int decimals);
std::string kphText(double mps);
double computeMedianLapTime(const std::vector<lapSummary>& laps);
story::MomentTelemetry frameTelemetry(const Frame& f);
// `cars` are the frame's car samples (SessionTelemetry::Cars(frame)).
RivalGap nearestRival(const Frame& f, CarSpan cars, std::int64_t playerIdx, double maxGapS);

// Moment selection, archetype and texts (the driver's helpers).
std::vector<momentCandidate> selectTopMoments(const std::vector<momentCandidate>& candidates,
                                              const std::vector<Frame>& frames, int maxMoments);
// The same selection over keys in pool order: the indices of the chosen
// keys, in the order selectTopMoments returns their candidates.
std::vector<std::size_t> selectTopMomentIndices(const std::vector<selectionKey>& keys,
                                                const std::vector<Frame>& frames, int maxMoments);
// The five detectors in the driver's order (the concatenation the driver
// selects from), then selectTopMoments over their candidates.
std::vector<momentCandidate> selectMoments(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                           double medianLapTime, std::int64_t playerIdx, int maxMoments);
std::string classifyArchetype(std::int64_t startPos, std::int64_t finishPos, const std::vector<momentCandidate>& selected,
                              const std::vector<lapSummary>& laps, double medianLapTime);
std::string renderTokenTemplate(const std::string& tmpl, const std::string& rivalToken);
std::string slugShort(const std::string& text);

// The five detectors (see their own files).
std::vector<momentCandidate> detectBestLapAndPurpleSectors(const SessionTelemetry& t,
                                                           const std::vector<lapSummary>& laps,
                                                           double medianLapTime);
// All candidates of the position detector, in frame order.
std::vector<momentCandidate> detectOvertakesAndBattles(const SessionTelemetry& t, std::int64_t playerIdx);
// The same findings with the close fights kept small.
positionFindings findOvertakesAndBattles(const SessionTelemetry& t, std::int64_t playerIdx);
double closeFightSeverity(double gap);
momentCandidate closeFightCandidate(const SessionTelemetry& t, const closeFight& f);
std::vector<momentCandidate> detectIncidentsAndMistakes(const SessionTelemetry& t);
std::vector<momentCandidate> detectSavesOfRace(const SessionTelemetry& t, std::int64_t playerIdx, bool hasPedalChannels);
std::vector<momentCandidate> detectStrategyPivots(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                                  double medianLapTime, std::int64_t playerIdx);

// Path windows and tension (built by the driver's helpers).
story::PathWindow buildPathWindow(const SessionTelemetry& t, int centerIdx, std::int64_t rivalCarIdx,
                                  const std::string& rivalToken, const story::TrackSpline& spline);
// The same window; `timeOrdered` must be framesInTimeOrder(t.Frames), which
// lets the window be found by binary search instead of a scan of all frames.
story::PathWindow buildPathWindow(const SessionTelemetry& t, int centerIdx, std::int64_t rivalCarIdx,
                                  const std::string& rivalToken, const story::TrackSpline& spline, bool timeOrdered);
// Session times all numbers and never decreasing.
bool framesInTimeOrder(const std::vector<Frame>& frames);
std::vector<story::TensionPoint> buildTensionSeries(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                                    double medianLapTime, std::int64_t playerIdx);

// Corner autopsies.
std::vector<story::CornerAutopsy> detectCornerAutopsies(const SessionTelemetry& t, const story::TrackSpline& spline,
                                                         const std::vector<lapSummary>& laps);
// Length of the outline in metres, open at the line (0 with fewer than 2 points).
double estimateTrackLength(const story::TrackSpline& spline);

}  // namespace lapwright::detect::internal
