// README rendering for the repository pages: Markdown in, an HTML fragment
// out, with nothing of the README's own markup or addresses trusted.
//
// The README is parsed as CommonMark with the tables, footnotes,
// strikethrough, task-list and smart-punctuation extensions (no others), and
// the parsed tree is cleaned before it is rendered:
//   - raw HTML, block and inline, is removed: a README never puts markup of
//     its own into a page;
//   - every image becomes a link to the same destination whose text is the
//     image's description, so a page loads no image a README names;
//   - every link destination goes through rewrite_readme_link.
// The renderer is then run on the cleaned tree with its own URL filter off:
// the policy in force is this one, in one place, and its tests see exactly
// what a page shows.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// What relative links resolve against.
struct ReadmeLinkContext {
  std::string_view repository;  // "owner/name", written into links as it is
  // The revision every link of the page carries. Callers pass a revision a
  // route can parse (a name holding '/' cannot be addressed, so such a branch
  // is passed as its commit id); a '/' given here is kept.
  std::string_view revision;
  std::string_view directory;  // the listed directory, '/'-separated; empty at the root
};

// The destination a README link is rendered with:
//   - "" for a scheme other than http, https and mailto, or a destination
//     that starts with ':' (the scheme test ignores case, white space and
//     control characters anywhere in the destination);
//   - unchanged for "", absolute http/https/mailto addresses and destinations
//     starting with '/', '#' or '?';
//   - unchanged for a relative path that leaves the repository root (more
//     ".." than the directory is deep) or names nothing (".");
//   - otherwise "/r/{repository}/blob/{revision}/{path}{suffix}": the path
//     resolved against `directory`, revision and path percent-encoded (the
//     '/' kept), and the part from the first '#' or '?' on carried over as
//     written.
// "../img/café.png#top" in docs/guide of o/n at main gives
// "/r/o/n/blob/main/docs/img/caf%C3%A9.png#top".
std::string rewrite_readme_link(std::string_view destination, const ReadmeLinkContext& context);

// The README's HTML. Invalid UTF-8 is replaced with U+FFFD. Cannot fail.
std::string render_readme(std::string_view markdown, const ReadmeLinkContext& context);

}  // namespace orvel
