// What the host queued for the local bus, opened: tests of code that
// publishes read it back without a broker.
#pragma once

#include <string>
#include <vector>

struct bus_publication_t {
  std::string topic;
  int retain = 0;
  std::string body;  // the opened "pack" (or "<...>" when it would not open)
};

// Takes every message queued for the local broker (emptying the lists) and
// opens each pack: "i" 0 with the home key when "cid" is the home MAC, else
// the host random key; "i" 1 with the fixed bus key; "i" 2 as it is.
std::vector<bus_publication_t> take_bus_publications();
// How many of `pubs` are on `topic` with `needle` in their body.
int count_bus_publications(const std::vector<bus_publication_t>& pubs, const std::string& topic,
                           const std::string& needle);
