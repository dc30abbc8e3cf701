#pragma once
// Game state integration shared by Counter-Strike 2 and Dota 2: the loopback listener and its request reader, the
// game-state token, the event record and history, the auto-clip state, and the events-file writer.
//
// Lock order: a game's integration lock (cs2::Cs2::mu, dota2::Dota2::mu), then the token lock, the settings store
// or the recorder state. Saving a clip never runs under an integration lock: finishing a clip takes that lock to
// write the events file.
#include "gsi/auto_clip.hpp"
#include "gsi/env.hpp"
#include "gsi/events.hpp"
#include "gsi/events_file.hpp"
#include "gsi/game.hpp"
#include "gsi/listener.hpp"
#include "gsi/payload.hpp"
#include "gsi/token.hpp"
#include "gsi/types.hpp"
