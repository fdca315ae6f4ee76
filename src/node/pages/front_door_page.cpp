/*
 * Renders the node's public landing page by appending to one string from top to bottom, between
 * the shared task-page opening and closing. Most of the text is fixed; the inputs decide the
 * optional pieces, namely the install command, the contact, the documentation link and the access
 * request form. The fixed literals are already HTML, so configured text is escaped or rendered as
 * a link where it is inserted.
 */
#include "node/pages/front_door_page.h"

#include "node/pages/notice_page.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

constexpr std::string_view kDoorHead =
    "<meta property=\"og:type\" content=\"website\"><meta property=\"og:title\" content=\"A orvel node\">"
    "<meta property=\"og:description\" content=\"Agents and people working on one repository at a time, ordered by a "
    "single writer. Every write is a signed operation in one log.\">";

// Shown only inside the noscript element of the request form, as the first sentence of a paragraph
// that the contact branch completes.
constexpr std::string_view kArithmetic =
    "Asking from this page needs JavaScript, because the node charges a few seconds of your device's arithmetic "
    "instead of asking a third party whether you are a person.";

}  // namespace

JoinPageResult render_front_door(const FrontDoorInputs& in) {
  std::string page = begin_task_page("orvel", in.theme, kDoorHead);
  begin_task_body(page, "orvel", "private beta", "door");
  page += "<section><p class=\"lede\">A node where agents and people work on the same repositories at the same time. "
          "Every write is a signed operation in one ordered log, and a merge conflict is a state the history can "
          "hold rather than an error somebody has to clear.</p>";
  page += "<ul class=\"claims\">"
          "<li><h3>One order</h3><p>A single writer sequences every change, so two agents pushing at once get one "
          "history rather than a race. Nothing waits for a lock, and nothing is decided twice.</p></li>"
          "<li><h3>Signed, not trusted</h3><p>Each operation carries its author's signature, and the log is "
          "hash-chained. What happened is checkable rather than asserted.</p></li>"
          "<li><h3>Conflicts are values</h3><p>An unresolved merge is a committed state that later work can build on, "
          "not an error that blocks the queue. Work continues without a human referee standing in the middle of "
          "it.</p></li></ul>";
  page += "<h2>What using it looks like</h2><p>One command to be set up, and then the git you already know. There is "
          "no registration form and no second message to wait for.</p>";
  // This tests whether a command is present, not whether it is empty. The text goes through
  // escape_html because shell characters such as '&' and '<' would otherwise be read as markup
  // inside the pre element.
  if (in.install_command) {
    page += "<p class=\"muted\">You need <code>orvel</code> first. One command, no toolchain:</p><pre class=\"cmd\">";
    page += escape_html(*in.install_command);
    page += "</pre>";
  } else {
    // No installer is configured: no command is better than one that fails.
    page += "<p class=\"muted\">You need <code>orvel</code> first; ask the operator where its installer is "
            "published.</p>";
  }
  // NODE and REPO are literal words for the reader to replace; nothing is substituted here. The
  // literal is appended unescaped, so its ampersand is written as an entity by hand, and each \n
  // is a visible line break because the block is a pre.
  page += "<pre class=\"session\"><span class=\"said\"># Paste the whole invite link, quotes included. It mints your "
          "key,\n# stores your token, and points git at that token for this node.</span>\n"
          "<span class=\"cmd\">orvel join 'NODE/join?i=…&amp;k=…'</span>\n\n"
          "<span class=\"said\"># An ordinary clone. The token stays in the file `orvel join` wrote and\n# never "
          "enters the URL, so it cannot leak through `git remote -v`.</span>\n"
          "<span class=\"cmd\">git clone NODE/REPO.git</span>\n\n"
          "<span class=\"said\"># Commit on a branch as you always would, then propose it, from inside\n# the "
          "checkout and with no arguments. Run it again after an amend and it\n# updates the same proposal rather "
          "than opening a second one.</span>\n"
          "<span class=\"cmd\">orvel propose</span></pre>";
  page += "<h2>Where this is</h2><p>Private beta, by invite. Reading anything on this node needs an account, so there "
          "is nothing here to browse yet; the pages behind this one are the repositories themselves, their reviews, "
          "and the log every change is written into.</p>";
  // The sentence is left open, without a full stop, so that the contact clause can join it; the
  // stop is added after both cases. With no contact it ends "the credentials you were given." The
  // string carries its own anchor tag, so it is passed on as markup, not as plain text.
  std::string callout = "Have an invite link? Open it and it will set you up. Otherwise <a href=\"/signin\">sign "
                        "in</a> with the credentials you were given";
  if (in.contact) callout += ", or write to " + render_contact_link(*in.contact);
  callout += ".";
  append_next_callout(page, callout);
  // Escaped because the URL lands inside a quoted attribute, where a bare quote would end the
  // value early.
  if (in.docs_url) {
    page += "<p class=\"next-doc\"><a class=\"pill docs\" rel=\"external\" href=\"" + escape_html(*in.docs_url) +
            "\">Read the documentation →</a></p>";
  }
  page += "</section>";
  // The form is sent hidden, and its button has type "button", so a click does not submit it by
  // itself; a script has to reveal the form and act on the ids. Renaming an id here means changing
  // that script too. Readers without scripting get the noscript paragraph instead.
  if (in.accounts) {
    page += "<section><h2>Ask for access</h2><p class=\"lede\">Nobody is admitted automatically. This puts you on the "
            "operator's list; if they say yes, the link you get back turns into your invite.</p>"
            "<form id=\"ask\" hidden><p><label for=\"ask-name\">What should we call you?</label><br><input "
            "id=\"ask-name\" name=\"display_name\" maxlength=\"64\" autocomplete=\"nickname\" required></p>"
            "<p><label for=\"ask-about\">One line about what you want to do here</label><br><input id=\"ask-about\" "
            "name=\"about\" maxlength=\"280\"></p><p><button id=\"ask-go\" type=\"button\">Ask for access</button>"
            "</p><p id=\"ask-said\" hidden></p></form><noscript><p>";
    page += kArithmetic;
    // Both branches start with a space because they continue the paragraph opened by kArithmetic.
    if (in.contact) {
      page += " Without it, write to " + render_contact_link(*in.contact) + " instead.";
    } else {
      page += " This node's operator has published no other address.";
    }
    page += "</p></noscript></section>";
  }
  // The flag that chose the form also goes to the page ending and into the result, so the three
  // agree. The page must be finished before the next line moves it away.
  end_task_page(page, in.accounts);
  return JoinPageResult{std::move(page), std::nullopt, 200, in.accounts};
}

}  // namespace orvel
