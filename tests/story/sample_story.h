/*
 * Builds one fully populated private story and returns it by value, so a test may alter its copy
 * without disturbing another. Two actor keys tie the parts together: the moment's texts, its car
 * list and its frame positions use the same keys, and the roster repeats the actors' member ids.
 * The schema tests need the story already in normalized form, and the validation tests need it to
 * pass before they damage it.
 */
#pragma once
// A small but complete private story shared by the story tests.

#include "story/story.h"

namespace lapwright::story::testing {

inline Story SampleStory() {
  Story s;
  s.schema_version = "1.0";
  s.story_id = "story_abc";
  s.visibility = "private";
  s.owner_email = "owner@example.com";
  s.privacy.video_ui_hidden = true;
  s.session = {.track_name = "Watkins Glen",
               .car_name = "GT3",
               .laps = 12,
               .start_pos = 5,
               .finish_pos = 3,
               .archetype = "comeback",
               .has_pedal_channels = true,
               .subsession_id = 987654321,
               .session_id = "sess-42",
               .member_id = 123456};
  s.track_spline.step_meters = 8;
  s.track_spline.quantized_step_m = 0.5;
  // Coordinates must stay whole multiples of the 0.5 step above, as -1.5 is -3 steps, or the story
  // fails validation by itself. The frame and ghost positions below keep to the same grid.
  s.track_spline.points = std::vector<Point3>{{0, 0, 0}, {8, 0.5, -1.5}, {16, 1, -3}};
  s.track_spline.sectors = std::vector<SectorMarker>{{"S1", 0}, {"S2", 0.4}};
  s.actors = std::map<std::string, Actor>{
      {"{{SELF}}", {.label = "Jo Driver (#12)", .car_num = "12", .car_class = "GT3", .color = "#58a6ff",
                    .member_id = 123456, .RawName = "Jo Driver"}},
      {"{{RIVAL_1}}", {.label = "Kim Rival (#7)", .car_num = "7", .car_class = "", .color = "#f78166",
                       .member_id = 555001, .RawName = "Kim Rival"}},
  };
  s.tension = std::vector<TensionPoint>{{1, 95.5, 0.5, 0.25, 5, 0.75, false}, {2, 190, 0.5, 0.9, 4, -0.1, true}};
  Moment m;
  m.id = "mom_01";
  m.kind = "overtake";
  m.lap = 2;
  m.session_time_s = 150.25;
  m.dist_pct = 0.3;
  m.severity = 0.8;
  m.title = "{{SELF}} passes {{RIVAL_1}}";
  m.telemetry.speed_kph = 201.6;
  // A present zero, which has to be written and read back as 0, unlike an optional that is absent.
  m.telemetry.brake_pct = 0;
  m.telemetry.throttle_pct = 100;
  m.telemetry.gap_s = 0.12;
  m.telemetry.position_before = 5;
  m.telemetry.position_after = 4;
  m.ai_breakdown = "{{SELF}} dives down the inside.";
  m.clips = std::vector<ClipRef>{{"chase", "clips/lap2.mp4", 8.5}};
  m.path_window.cars = std::vector<std::string>{"{{SELF}}", "{{RIVAL_1}}"};
  PathFrame f;
  f.t = -0.5;
  f.pos = std::map<std::string, Point3>{{"{{SELF}}", {8, 0.5, -1.5}}, {"{{RIVAL_1}}", {9, 0.5, -1}}};
  f.brake_pct = 12.5;
  f.speed_kph = 199;
  m.path_window.frames = std::vector<PathFrame>{f};
  s.moments = std::vector<Moment>{m};
  CornerAutopsy c;
  c.corner = "Turn 1";
  c.start_dist_pct = 0.1;
  c.end_dist_pct = 0.15;
  c.total_loss_s = 1.25;
  // 1.25 s over 12 laps is 0.10417, kept here to three places.
  c.avg_loss_per_lap_s = 0.104;
  c.lap_count = 12;
  c.best_lap = 7;
  c.typical_lap = 4;
  c.ai_coaching = "Brake later.";
  c.ghost_paths.best = std::vector<GhostSample>{{0.1, {16, 1, -3}, 180, 0, 100, 0}};
  c.ghost_paths.typical = std::vector<GhostSample>{{0.1, {16.5, 1, -3}, 175, 20, 80, 0.05}};
  s.corner_autopsies = std::vector<CornerAutopsy>{c};
  s.field_roster = std::vector<RosterEntry>{{3, "12", "GT3", "Jo Driver", 123456}, {5, "7", "", "Kim Rival", 555001},
                                            {9, "33", "", "Lee Other", 777002}};
  return s;
}

}  // namespace lapwright::story::testing
