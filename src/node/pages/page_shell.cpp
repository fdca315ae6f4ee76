/*
 * Builds the parts that pages share: the inline style sheet, the document head, the site bar and
 * the helpers that make text fit for HTML or for an address. begin_page strings them together,
 * append_page_head first and render_chrome after the body tag, and leaves the body open for its
 * caller. The functions append to one growing string, so the order of calls is the order of the
 * markup. Two encodings are kept apart: percent_encode_path makes text fit for a path or query
 * value, and escape_html then makes the result fit for an attribute or for element text.
 */
#include "node/pages/page_shell.h"

#include <array>

#include "common/utf8.h"
#include "node/http/request_paths.h"

namespace orvel {

namespace {

// The token block defines every value once; the component block below the
// marker refers to them only through var(). The light palette is the
// canonical one; the dark palette applies under prefers-color-scheme:dark
// unless data-theme="light" says otherwise, and always under
// data-theme="dark".
constexpr std::string_view kStyleSheetText = R"css(<style>
:root{--font-sans:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;--font-mono:ui-monospace,"SF Mono","Cascadia Mono",Menlo,Consolas,monospace;
--fs-100:.6875rem;--fs-200:.75rem;--fs-300:.8125rem;--fs-400:.875rem;--fs-500:1rem;--fs-600:1.125rem;--fs-700:1.3125rem;--fs-800:1.625rem;--fs-900:2.125rem;--fs-1000:2.75rem;--fs-1100:3.5rem;
--lh-tight:1.14;--lh-snug:1.3;--lh-normal:1.5;--lh-copy:1.65;--lh-code:1.55;
--fw-regular:400;--fw-medium:500;--fw-bold:600;
--tr-display:-0.021em;--tr-heading:-0.011em;--tr-body:0;--tr-mono:0;--tr-caps:0.075em;
--sp-0:0;--sp-1:.25rem;--sp-2:.5rem;--sp-3:.75rem;--sp-4:1rem;--sp-5:1.25rem;--sp-6:1.5rem;--sp-8:2rem;--sp-10:2.5rem;--sp-12:3rem;--sp-16:4rem;--sp-20:5rem;--sp-28:7rem;--sp-40:10rem;
--r-xs:1px;--r-sm:2px;--r-md:3px;--r-lg:4px;--r-xl:4px;--r-pill:999px;
--bw-hair:1px;--bw-1:1px;--bw-0:0;--bw-2:2px;--bw-4:4px;--bw-rule:2px;
--border:var(--bw-1) solid var(--line);--border-hair:var(--bw-hair) solid var(--hairline);--border-accent:var(--bw-1) solid var(--accent-line);
--dur-1:60ms;--dur-2:120ms;--dur-3:180ms;--dur-4:240ms;
--ease-out:cubic-bezier(.22,.61,.36,1);--ease-in-out:cubic-bezier(.45,.05,.55,.95);--ease-emphatic:cubic-bezier(.16,.84,.24,1);--ease-linear:linear;
--measure:36rem;--search:20rem;--article:40rem;--side:17rem;--toc:14rem;--topbar-h:3rem;--page-max:72rem;--tool-header-h:2.75rem;--col-min:15rem;--name-max:calc(100vw - 17rem);
--z-base:0;--z-sticky:10;--z-header:20;--z-dropdown:30;--z-scrim:40;--z-palette:50;
--info:var(--accent-ink);--info-tint:var(--accent-tint);--info-line:var(--accent-line);
--focus-ring:0 0 0 var(--bw-2) var(--ground),0 0 0 var(--bw-4) var(--focus);
--shadow-1:none;--shadow-inset:none;
--sans:var(--font-sans);--serif:var(--font-sans);--mono:var(--font-mono);--tint:var(--accent-tint);--tint-line:var(--accent-line);--shadow:var(--shadow-2);--shadow-lg:var(--shadow-3)}
:root,:root[data-theme="light"]{color-scheme:light;--ground:#faf9f7;--surface:#ffffff;--card:#ffffff;--raise:#f1efeb;--sunken:#f4f2ee;--ink:#22201d;--strong:#111010;--muted:#5a554e;--faint:#6e6960;--inverse:#ffffff;
--line:rgba(34,32,29,.13);--hairline:rgba(34,32,29,.07);--line-strong:rgba(34,32,29,.26);
--accent:#2b5f8f;--accent-ink:#1f4b73;--accent-hover:#143451;--accent-tint:rgba(43,95,143,.08);--accent-line:rgba(43,95,143,.34);
--ok:#1a6b47;--ok-tint:rgba(26,107,71,.08);--ok-line:rgba(26,107,71,.32);--warn:#7a5410;--warn-tint:rgba(122,84,16,.08);--warn-line:rgba(122,84,16,.32);--danger:#a8323a;--danger-tint:rgba(168,50,58,.07);--danger-line:rgba(168,50,58,.32);
--focus:#1f4b73;--selection:rgba(43,95,143,.16);--shadow-2:0 1px 2px rgba(34,32,29,.07);--shadow-3:0 1px 3px rgba(34,32,29,.09),0 8px 24px -16px rgba(34,32,29,.2);
--syn-plain:#22201d;--syn-comment:#6e6960;--syn-keyword:#1f4b73;--syn-type:#3a5c8a;--syn-func:#2f4f76;--syn-string:#1a6b47;--syn-number:#7a5410;--syn-const:#6a4485;--syn-macro:#8f4520;--syn-punct:#5a554e;--syn-added:rgba(26,107,71,.1);--syn-removed:rgba(168,50,58,.09);--syn-gutter:#726c63}
@media (prefers-color-scheme:dark){:root:not([data-theme="light"]){color-scheme:dark;--ground:#141311;--surface:#1a1917;--card:#1a1917;--raise:#232120;--sunken:#100f0e;--ink:#d6d1c8;--strong:#f5f2ec;--muted:#9a938a;--faint:#918a80;--inverse:#141311;
--line:rgba(214,209,200,.14);--hairline:rgba(214,209,200,.07);--line-strong:rgba(214,209,200,.28);
--accent:#6f9ecb;--accent-ink:#8fb6dd;--accent-hover:#b3d0ec;--accent-tint:rgba(143,182,221,.11);--accent-line:rgba(143,182,221,.36);
--ok:#6cc39a;--ok-tint:rgba(108,195,154,.1);--ok-line:rgba(108,195,154,.34);--warn:#d3a95c;--warn-tint:rgba(211,169,92,.1);--warn-line:rgba(211,169,92,.34);--danger:#e88a90;--danger-tint:rgba(232,138,144,.1);--danger-line:rgba(232,138,144,.34);
--focus:#8fb6dd;--selection:rgba(143,182,221,.24);--shadow-2:0 1px 2px rgba(0,0,0,.5);--shadow-3:0 1px 3px rgba(0,0,0,.5),0 8px 24px -16px rgba(0,0,0,.7);
--syn-plain:#d6d1c8;--syn-comment:#918a80;--syn-keyword:#8fb6dd;--syn-type:#a9c8e6;--syn-func:#b9cfe8;--syn-string:#8ecfa8;--syn-number:#d9b571;--syn-const:#c3a8e0;--syn-macro:#e0a17e;--syn-punct:#9a938a;--syn-added:rgba(108,195,154,.12);--syn-removed:rgba(232,138,144,.12);--syn-gutter:#938c81}}
:root[data-theme="dark"]{color-scheme:dark;--ground:#141311;--surface:#1a1917;--card:#1a1917;--raise:#232120;--sunken:#100f0e;--ink:#d6d1c8;--strong:#f5f2ec;--muted:#9a938a;--faint:#918a80;--inverse:#141311;
--line:rgba(214,209,200,.14);--hairline:rgba(214,209,200,.07);--line-strong:rgba(214,209,200,.28);
--accent:#6f9ecb;--accent-ink:#8fb6dd;--accent-hover:#b3d0ec;--accent-tint:rgba(143,182,221,.11);--accent-line:rgba(143,182,221,.36);
--ok:#6cc39a;--ok-tint:rgba(108,195,154,.1);--ok-line:rgba(108,195,154,.34);--warn:#d3a95c;--warn-tint:rgba(211,169,92,.1);--warn-line:rgba(211,169,92,.34);--danger:#e88a90;--danger-tint:rgba(232,138,144,.1);--danger-line:rgba(232,138,144,.34);
--focus:#8fb6dd;--selection:rgba(143,182,221,.24);--shadow-2:0 1px 2px rgba(0,0,0,.5);--shadow-3:0 1px 3px rgba(0,0,0,.5),0 8px 24px -16px rgba(0,0,0,.7);
--syn-plain:#d6d1c8;--syn-comment:#918a80;--syn-keyword:#8fb6dd;--syn-type:#a9c8e6;--syn-func:#b9cfe8;--syn-string:#8ecfa8;--syn-number:#d9b571;--syn-const:#c3a8e0;--syn-macro:#e0a17e;--syn-punct:#9a938a;--syn-added:rgba(108,195,154,.12);--syn-removed:rgba(232,138,144,.12);--syn-gutter:#938c81}
@media (prefers-reduced-motion:reduce){:root{--dur-1:0ms;--dur-2:0ms;--dur-3:0ms;--dur-4:0ms}*,*::before,*::after{animation-duration:0ms!important;animation-delay:0ms!important;animation-iteration-count:1!important;transition-duration:0ms!important;transition-delay:0ms!important}}
*,*::before,*::after{box-sizing:border-box}
html{font-size:16px;-webkit-text-size-adjust:100%}
body{background:var(--ground);color:var(--ink);font-family:var(--font-sans);font-size:var(--fs-500);line-height:var(--lh-copy);text-wrap:pretty}
::selection{background:var(--selection)}
code,kbd,pre,samp,.mono{font-family:var(--font-mono);font-variant-numeric:tabular-nums}
a{color:var(--accent-ink);text-decoration:underline;text-decoration-color:var(--accent-line);text-underline-offset:.18em;transition:color var(--dur-2) var(--ease-out),text-decoration-color var(--dur-2) var(--ease-out)}
a:hover{color:var(--accent-hover);text-decoration-color:currentColor}
:focus{outline:none}
:focus-visible{outline:none;box-shadow:var(--focus-ring)}
img,svg,canvas{max-width:100%;height:auto}
/*--- components: tokens only below ---*/
body{margin:0 auto;padding:var(--sp-10) var(--sp-6) var(--sp-20);max-width:var(--page-max)}
body.task{max-width:var(--measure)}
body.task header.top{margin-bottom:var(--sp-10)}
body.task h1{font-size:var(--fs-900)}
body.task h2{margin-top:var(--sp-12)}
body.task p{max-width:var(--measure)}
body.door h1{font-size:var(--fs-1000)}
body.door .lede{color:var(--ink);line-height:var(--lh-copy)}
.skip{position:fixed;top:0;left:0;z-index:var(--z-palette);transform:translateY(-100%);padding:var(--sp-2) var(--sp-4);background:var(--accent);color:var(--inverse);text-decoration:none;border-radius:0 0 var(--r-md) 0}
.skip:focus,.skip:focus-visible{transform:none}
header.top{margin:0 0 var(--sp-8)}
h1,h2,h3{color:var(--strong);font-weight:var(--fw-bold);margin:0}
h1{font-size:var(--fs-800);line-height:var(--lh-tight);letter-spacing:var(--tr-display)}
h2{font-size:var(--fs-100);line-height:var(--lh-normal);letter-spacing:var(--tr-caps);text-transform:uppercase;color:var(--faint);margin:var(--sp-10) 0 var(--sp-3)}
h3{font-size:var(--fs-700);line-height:var(--lh-snug);letter-spacing:var(--tr-heading);margin:var(--sp-6) 0 var(--sp-2)}
.count{color:var(--faint);font-weight:var(--fw-regular);font-variant-numeric:tabular-nums}
.sub{display:flex;flex-wrap:wrap;gap:var(--sp-1) var(--sp-4);margin-top:var(--sp-3);font-family:var(--font-mono);font-size:var(--fs-300);color:var(--muted)}
.pill{white-space:nowrap}
.pill.on{color:var(--accent)}
.pill a{color:var(--muted);text-decoration-color:var(--line)}
.pill a:hover{color:var(--accent-hover)}
.pill.clone{background:var(--sunken);padding:var(--sp-0) var(--sp-2);border-radius:var(--r-sm);user-select:all;white-space:normal;word-break:normal;overflow-wrap:anywhere}
main{overflow-wrap:break-word}
main>section,.pane,section{margin:0 0 var(--sp-10)}
main section:has(>table){overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:var(--fs-300);line-height:var(--lh-normal)}
td,th{padding:var(--sp-1) var(--sp-3) var(--sp-1) 0;border-bottom:var(--border-hair);text-align:left;vertical-align:top}
thead th{font-size:var(--fs-100);letter-spacing:var(--tr-caps);text-transform:uppercase;color:var(--faint);font-weight:var(--fw-medium);border-bottom:var(--border)}
tr.group th{padding-top:var(--sp-4);color:var(--muted);font-weight:var(--fw-medium)}
tr.open td{background:var(--accent-tint)}
tr.open td:first-child{box-shadow:inset var(--bw-rule) 0 0 var(--accent)}
table.kv{width:auto}
table.kv td:first-child{width:1%;white-space:nowrap;font-size:var(--fs-100);letter-spacing:var(--tr-caps);text-transform:uppercase;color:var(--faint);padding-right:var(--sp-6)}
table.repos td{font-size:var(--fs-500)}
.mono,.id{font-family:var(--font-mono);overflow-wrap:anywhere;word-break:break-all}
td.mono,td .mono{word-break:normal;overflow-wrap:break-word}
table.kv td.mono,table.stat td.mono,td:first-child+td.mono:last-child{word-break:normal;overflow-wrap:anywhere}
td.when,td.num,table.listing td.subject~td,td.mono:has(>a[href*="/commit/"]){white-space:nowrap}
.num{text-align:right;font-variant-numeric:tabular-nums}
.muted{color:var(--faint)}
b.tag{font-weight:var(--fw-medium);display:inline-flex;align-items:center;gap:var(--sp-1);color:var(--muted)}
b.tag::before{content:"";width:0;height:0;border:var(--bw-rule) solid currentColor;border-radius:var(--r-pill)}
b.tag.ok{color:var(--ok)}
b.tag.warn{color:var(--warn)}
b.tag.pending{color:var(--accent)}
b.tag.danger{color:var(--danger)}
.v{font-weight:var(--fw-medium)}
.empty{color:var(--faint)}
.note{border-left:var(--bw-rule) solid var(--accent-line);padding-left:var(--sp-3);color:var(--muted)}
.lede{font-size:var(--fs-600);color:var(--muted);max-width:var(--measure);line-height:var(--lh-normal)}
.callout{display:grid;grid-template-columns:auto 1fr;gap:var(--sp-3);align-items:baseline;border-left:var(--bw-rule) solid var(--info-line);padding:var(--sp-1) 0 var(--sp-1) var(--sp-3);margin:var(--sp-6) 0}
.callout p{margin:0}
.callout .ico{font-size:var(--fs-100);letter-spacing:var(--tr-caps);text-transform:uppercase;color:var(--info);font-weight:var(--fw-bold)}
.callout-note{border-left-color:var(--info-line)}
.callout-ok{border-left-color:var(--ok-line)}.callout-ok .ico{color:var(--ok)}
.callout-warn{border-left-color:var(--warn-line)}.callout-warn .ico{color:var(--warn)}
.callout-danger{border-left-color:var(--danger-line)}.callout-danger .ico{color:var(--danger)}
footer{margin-top:var(--sp-16);padding-top:var(--sp-4);border-top:var(--border-hair);color:var(--faint);font-size:var(--fs-200)}
details{border-bottom:var(--border-hair)}
summary{cursor:pointer;padding:var(--sp-2) 0;color:var(--muted)}
summary:hover{color:var(--ink)}
nav.crumbs{font-family:var(--font-mono);font-size:var(--fs-400);margin-bottom:var(--sp-4);overflow-wrap:anywhere}
pre{font-size:var(--fs-300);line-height:var(--lh-code);letter-spacing:var(--tr-mono);max-width:100%;overflow-x:auto}
pre.code,pre.diff{background:var(--sunken);padding:var(--sp-3) var(--sp-4);overflow-x:auto;border-radius:var(--r-sm);margin:0}
pre.code .ln{display:inline-block;min-width:var(--sp-10);padding-right:var(--sp-3);text-align:right;color:var(--syn-gutter);user-select:none}
pre.diff .add{background:var(--syn-added)}
pre.diff .del{background:var(--syn-removed)}
pre.diff .hunk{color:var(--accent)}
pre.diff .file{color:var(--strong);font-weight:var(--fw-bold)}
pre.diff .muted{color:var(--faint)}
mark{background:var(--accent-tint);color:inherit}
.plus{color:var(--ok)}
.minus{color:var(--danger)}
.repobar{display:flex;flex-wrap:wrap;gap:var(--sp-2) var(--sp-6);align-items:baseline;margin-bottom:var(--sp-6)}
.counts{color:var(--faint);font-size:var(--fs-300)}
.picker{display:inline-block}
.picker[open]>*:not(summary){padding:var(--sp-2) 0}
table.listing td.subject{width:100%;overflow-wrap:anywhere}
table.listing td.mono:only-child,table.listing td:only-child>.mono{overflow-wrap:anywhere}
table.listing td:first-child>a{display:inline-block;max-width:var(--name-max);overflow-wrap:break-word}
table.listing td.when{white-space:nowrap;color:var(--faint)}
table.listing td.num{white-space:nowrap}
section.readme{max-width:var(--article)}
section.readme table{display:block;max-width:100%;overflow-x:auto}
section.readme pre{background:var(--sunken);padding:var(--sp-3) var(--sp-4);border-radius:var(--r-sm)}
li:has(>input[type="checkbox"]:first-child){list-style:none}
li>input[type="checkbox"]:first-child{width:auto;margin:0 var(--sp-2) 0 0;padding:0;border:0;vertical-align:middle}
table.stat td{font-family:var(--font-mono)}
nav.tabs{display:flex;flex-wrap:wrap;gap:var(--sp-4);border-bottom:var(--border-hair);margin-bottom:var(--sp-6)}
.tab{padding:var(--sp-2) 0;color:var(--muted);text-decoration:none}
b.tab.here{color:var(--strong);box-shadow:inset 0 calc(-1 * var(--bw-rule)) 0 var(--accent)}
table.hits td{vertical-align:top}
table.hits td:last-child{overflow-wrap:anywhere}
table.stack.hits td:first-child{flex:0 1 auto}
table.stack.hits td:first-child>a{display:inline;max-width:none}
table.stack.hits td:last-child{flex:1 1 var(--col-min)}
.subject .why{color:var(--faint);font-size:var(--fs-300)}
.panes{display:grid;grid-template-columns:repeat(auto-fit,minmax(var(--side),1fr));gap:var(--sp-8)}
.panes>*,.pane-reviews,.pane-files,.pane-content{min-width:0}
table.flight td:first-child>a{overflow-wrap:anywhere}
table.stack,table.stack>thead,table.stack>tbody{display:block}
table.stack tr{display:flex;flex-wrap:wrap;align-items:baseline;column-gap:var(--sp-3);padding:var(--sp-1) 0;border-bottom:var(--border-hair)}
table.stack>thead>tr{border-bottom:var(--border)}
table.stack td,table.stack th{flex:0 0 auto;min-width:0;padding:0;border:0;overflow-wrap:anywhere}
table.stack .id{word-break:normal;display:inline-block;max-width:100%}
table.refs tr.group th{padding-top:var(--sp-4)}
table.refs td:first-child{flex:1 1 auto}
table.refs td.mono{white-space:nowrap}
table.stack tr.open{background:var(--accent-tint);box-shadow:inset var(--bw-rule) 0 0 var(--accent)}
table.stack tr.open td{background:transparent;box-shadow:none}
table.commits :is(td,th):nth-child(1),table.commits :is(td,th):nth-child(4){flex-basis:var(--sp-28)}
table.commits :is(td,th):nth-child(2){flex:6 1 var(--sp-40)}
table.commits :is(td,th):nth-child(3){flex:1 1 var(--sp-28)}
table.reviews :is(td,th):nth-child(1),table.node-reviews :is(td,th):nth-child(1){flex:2 1 var(--toc)}
table.reviews :is(td,th):nth-child(2){flex-basis:var(--side)}
table.reviews :is(td,th):nth-child(3){flex-basis:var(--sp-28)}
table.reviews :is(td,th):nth-child(4),table.node-reviews :is(td,th):nth-child(3){flex-basis:var(--sp-16)}
table.reviews :is(td,th):nth-child(5),table.node-reviews :is(td,th):nth-child(4){flex:1 1 var(--sp-20)}
table.node-reviews :is(td,th):nth-child(2){flex:1 1 var(--sp-40)}
table.commit-hits td:nth-child(1){flex:3 1 var(--col-min)}
table.commit-hits td:nth-child(2),table.commit-hits td:nth-child(4){flex-basis:var(--sp-28)}
table.stack.commit-hits td:nth-child(3){flex:1 1 var(--sp-20);white-space:normal}
table.flight td.num,table.flight .why{white-space:nowrap}
.more{color:var(--faint)}
ol.steps{padding-left:0;list-style:none}
ol.steps>li{margin-bottom:var(--sp-6)}
.step{display:inline-block;min-width:var(--sp-6);margin-right:var(--sp-2);color:var(--faint)}
pre.cmd{background:var(--sunken);padding:var(--sp-3) var(--sp-4);white-space:pre;overflow-x:auto;border-radius:var(--r-sm);user-select:all}
ul.claims{padding-left:var(--sp-6)}
pre.session{background:var(--sunken);padding:var(--sp-3) var(--sp-4);white-space:pre;overflow-x:auto;border-radius:var(--r-sm)}
pre.session .said{color:var(--faint)}
pre.session .cmd{color:var(--strong)}
pre.code,pre.diff,pre.cmd,pre.session,section.readme pre{background:linear-gradient(to right,var(--sunken),var(--sunken)) left/var(--sp-4) 100% no-repeat local,linear-gradient(to left,var(--sunken),var(--sunken)) right/var(--sp-4) 100% no-repeat local,linear-gradient(to right,var(--line-strong),transparent) left/var(--sp-2) 100% no-repeat scroll,linear-gradient(to left,var(--line-strong),transparent) right/var(--sp-2) 100% no-repeat scroll,var(--sunken)}
.next-doc{margin-top:var(--sp-8)}
p.proposal{font-size:var(--fs-600)}
p.authority{background:var(--accent-tint);padding:var(--sp-3) var(--sp-4);border-radius:var(--r-sm)}
table.who td.said{width:100%}
table.who td.remark{color:var(--muted)}
.verdicts{display:flex;flex-wrap:wrap;gap:var(--sp-3)}
button.verdict.ok{color:var(--ok);border-color:var(--ok-line)}
button.verdict.danger{color:var(--danger);border-color:var(--danger-line)}
ol.thread{list-style:none;padding:0}
ol.thread>li{padding:var(--sp-3) 0;border-bottom:var(--border-hair)}
ol.thread .who{color:var(--faint);font-size:var(--fs-300)}
ol.thread .name{color:var(--strong);font-weight:var(--fw-medium)}
ol.thread .body{margin-top:var(--sp-1)}
.conflict{overflow-x:auto;margin:var(--sp-4) 0}
.conflict-head{font-family:var(--font-mono);font-size:var(--fs-300);color:var(--muted);margin-bottom:var(--sp-2)}
.mark{color:var(--warn)}
.sides{display:grid;grid-template-columns:repeat(auto-fit,minmax(var(--col-min),1fr));gap:var(--sp-2)}
.side{min-width:0;background:var(--sunken)}
.side-left{box-shadow:inset var(--bw-rule) 0 0 var(--accent-line)}
.side-right{box-shadow:inset var(--bw-rule) 0 0 var(--ok-line)}
.side-base{box-shadow:inset var(--bw-rule) 0 0 var(--line-strong)}
.side pre{margin:0;overflow-x:auto}
.side pre .row{display:block;white-space:pre;line-height:var(--lh-code)}
.side pre .row::after{content:"\200b"}
.row.has{background:var(--warn-tint)}
.row.gap{background:var(--raise)}
.chrome{position:sticky;top:0;z-index:var(--z-header);background:var(--ground);border-bottom:var(--border-hair);margin:calc(-1 * var(--sp-10)) calc(-1 * var(--sp-6)) var(--sp-8);padding:var(--sp-2) var(--sp-6)}
.chrome-in{display:flex;flex-wrap:wrap;align-items:center;gap:var(--sp-2) var(--sp-6);max-width:var(--page-max);margin:0 auto;min-height:var(--topbar-h)}
.brand{color:var(--strong);font-weight:var(--fw-bold);text-decoration:none;letter-spacing:var(--tr-heading)}
form.omni{display:flex;align-items:baseline;gap:var(--sp-2);flex:1 1 var(--search);border-bottom:var(--border);transition:border-color var(--dur-2) var(--ease-out)}
form.omni:focus-within{border-bottom-color:var(--focus)}
form.omni .scope{font-family:var(--font-mono);font-size:var(--fs-200);color:var(--faint);white-space:nowrap}
form.omni input[type="search"]{flex:1;border:0;max-width:none;background:transparent;box-shadow:none}
.chrome-nav{display:flex;flex-wrap:wrap;align-items:center;gap:var(--sp-2) var(--sp-4);font-size:var(--fs-400)}
.chrome-nav a{color:var(--muted);text-decoration:none;white-space:nowrap}
.chrome-nav a:hover{color:var(--accent-hover)}
.chrome-nav a.go{color:var(--accent)}
.chrome-nav form.signout{display:inline;margin:0}
.chrome-nav form.signout button{font-size:inherit;color:var(--muted);border:0;border-radius:0;padding:0;white-space:nowrap}
.chrome-nav form.signout button:hover{color:var(--accent-hover)}
.themes{display:inline-flex;font-family:var(--font-mono);font-size:var(--fs-200)}
.theme{padding:0 var(--sp-2);color:var(--faint);text-decoration:none}
.themes>.theme+.theme{border-left:var(--border-hair)}
b.theme.here{color:var(--strong);font-weight:var(--fw-medium)}
form p{margin:0 0 var(--sp-4)}
label{font-size:var(--fs-400);color:var(--muted)}
textarea,input,select{font:inherit;color:var(--ink);background:transparent;border:0;border-bottom:var(--border);border-radius:0;padding:var(--sp-1) 0;width:100%;max-width:var(--search);transition:border-color var(--dur-2) var(--ease-out)}
textarea{max-width:var(--measure);background:var(--raise);padding:var(--sp-2)}
input:focus,textarea:focus,select:focus{border-bottom-color:var(--focus)}
input[type="hidden"]{display:none}
button{font:inherit;font-size:var(--fs-400);color:var(--accent-ink);background:transparent;border:var(--border-accent);border-radius:var(--r-md);padding:var(--sp-2) var(--sp-4);cursor:pointer;transition:color var(--dur-2) var(--ease-out),border-color var(--dur-2) var(--ease-out)}
button:hover{color:var(--accent-hover);border-color:var(--accent)}
button.go{background:var(--accent);color:var(--inverse);border-color:var(--accent)}
button.go:hover{background:var(--accent-hover);color:var(--inverse)}
button:disabled{color:var(--faint);border-color:var(--line);background:transparent;cursor:not-allowed}
td form p{margin:0}
</style>)css";

// These are the unreserved characters of a URI plus '/', so a path keeps its segments. The ranges
// are spelled out in ASCII, which keeps the answer free of the C locale. The parameter is
// unsigned, so bytes from 0x80 up fall outside every range and get encoded.
constexpr bool is_kept_path_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_' || c == '~';
}

}  // namespace

// A view of the literal above, which lives as long as the program, so nothing is copied until a
// page appends it. The text brings its own style tags and goes into the head as it stands. The
// dark palette is written twice there, once under the media query and once under
// data-theme="dark", because one rule cannot serve both conditions; a changed dark value has to be
// changed in both. Tokens such as --focus-ring refer to palette tokens through var(), so they
// follow whichever palette wins.
const std::string_view kStyleSheet = kStyleSheetText;

// Works for element text and for attribute values in either kind of quote, since both quote
// characters are replaced. It is to be applied once per value: a second pass would escape the
// ampersands that the first one wrote, and the reader would see the entity names. Text that is not
// valid UTF-8 is repaired first and sent through the function again, which depends on the repaired
// copy passing the validity test.
std::string escape_html(std::string_view text) {
  // Request paths and query values reach pages as raw bytes; the page is
  // declared UTF-8, so bytes that are not are written as U+FFFD.
  if (!utf8_valid(text)) return escape_html(utf8_lossy(text));
  std::string out;
  // Sixteen spare bytes cover a few replacements; beyond that the string grows by itself.
  out.reserve(text.size() + 16);
  // Going byte by byte cannot split a character: the five bytes looked for are ASCII, and in UTF-8
  // each byte of a multi-byte character is 0x80 or above.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns at most the first n code points without cutting one in half. It looks for the byte that
// starts code point n + 1 and cuts in front of it; a text that has no such byte is returned whole.
// With "né!" (6E C3 A9 21) and n = 2, the starts at 0 and 1 raise seen to 2, the continuation byte
// at 2 is passed over, and the start at 3 finds seen equal to n, so bytes 0 to 2, "né", come back.
// With n = 0 the first start byte already cuts, giving an empty string.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The order of the operands matters: seen goes up only on a start byte, and the comparison
    // uses its value before the increment, which is the number of code points that lie wholly
    // before i.
    if (starts_char && seen++ == n) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Writes each byte outside the kept set as '%' and two upper-case hex digits. The input is taken
// as raw text, so a '%' in it becomes "%25", and encoding a value twice is undone only by decoding
// it twice. Characters beyond ASCII are encoded byte by byte: "é" is C3 A9 and becomes "%C3%A9".
std::string percent_encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast keeps bytes from 0x80 up positive; as a negative char value, the shift below would
    // give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept_path_byte(c)) {
      out += ch;
    } else {
      out += '%';
      // High four bits first, then the low four: a space is 0x20, so the digits are 2 and 0 and
      // the output is "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Gives the address of a channel's page under "/p/". The channel is encoded as a path, so slashes
// in its name stay slashes. Encoding leaves '.' alone, so a name may still produce an address that
// is_git_service_path matches; in that case alone the address is rewritten with the dot of each
// ".git/" escaped. "%2E" decodes to the same dot, so the address still names the same channel.
std::string profile_address(std::string_view channel) {
  std::string address = "/p/" + percent_encode_path(channel);
  if (!http::is_git_service_path(address)) return address;
  std::string escaped;
  // Each escaped dot adds two characters, so eight spare bytes hold four of them.
  escaped.reserve(address.size() + 8);
  for (size_t at = 0; at < address.size(); ++at) {
    // Near the end compare looks at fewer than five characters, which cannot equal ".git/", so the
    // scan needs no bounds test of its own. Only the dot is replaced and the loop goes on at the
    // 'g': "/p/x.git/info" turns into "/p/x%2Egit/info". Percent signs from the first encoding are
    // copied as they are, so nothing is encoded twice.
    if (address.compare(at, 5, ".git/") == 0) {
      escaped += "%2E";
    } else {
      escaped += address[at];
    }
  }
  return escaped;
}

// Adds the attribute inside an html tag that is still open, hence the leading space. With no theme
// the attribute is left out altogether, and the style sheet's prefers-color-scheme rule then
// chooses the palette from the reader's system setting.
void append_theme_attr(std::string& page, std::optional<std::string_view> theme) {
  if (!theme) return;
  page += " data-theme=\"";
  page += escape_html(*theme);
  page += '"';
}

// Writes everything from the doctype to the end of the head; the caller opens the body. The title
// is expected as plain text and is escaped here, so a caller that escapes it first would show
// entities in the browser's title.
void append_page_head(std::string& page, std::string_view title, std::optional<std::string_view> theme) {
  page += "<!doctype html><html lang=\"en\"";
  append_theme_attr(page, theme);
  // The character set is declared ahead of the title, so that the parser knows the encoding before
  // it meets text that may go beyond ASCII.
  page += "><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  page += "<title>";
  page += escape_html(title);
  page += "</title>";
  page += kStyleSheet;
  page += "</head>";
}

// Appends the bar in four parts: the brand link, the search form, the links and the theme switch.
// Three choices drive it. A repository narrows the search to that repository, site mode makes the
// brand stand for it, and the session mark picks the account links: 0 offers "sign in", 1 offers
// "reviews" and "sign out", and any other value, such as the 2 that RequestChrome starts with,
// shows neither set. Values that come from the chrome are escaped as they are added, while the
// fixed words go in directly.
void render_chrome(std::string& page, const PageChrome& chrome) {
  page += "<div class=\"chrome\"><div class=\"chrome-in\">";

  page += "<a class=\"brand\" href=\"";
  // In site mode the brand leads to "/", otherwise to the repository list. Its text is the
  // repository's name only when site mode is on and a repository is set; either one alone leaves
  // "orvel".
  page += chrome.site_mode ? "/" : "/r/";
  page += "\">";
  page += (chrome.site_mode && chrome.repo) ? escape_html(*chrome.repo) : std::string("orvel");
  page += "</a>";

  // These are the values for a page outside any repository. With one set, the search address names
  // the repository and the revision. For repository "core" and revision "feature/x y" the action
  // becomes "/r/core/search/feature/x%20y": the slash of the revision stays, while a '?' or '#' in
  // it is encoded and so cannot end the path early.
  std::string action = "/r/";
  std::string_view scope = "all repositories";
  std::string_view placeholder = "repositories";
  if (chrome.repo) {
    action = "/r/";
    action += *chrome.repo;
    action += "/search/";
    action += percent_encode_path(chrome.rev);
    scope = *chrome.repo;
    placeholder = "files, code and commits";
  }
  // Escaped once and used twice, as the visible scope and inside the aria-label. The placeholder
  // needs no escaping, being one of the two literals above.
  const std::string scope_text = escape_html(scope);
  page += "<form class=\"omni\" method=\"get\" action=\"";
  page += escape_html(action);
  page += "\" role=\"search\"><span class=\"scope\">";
  page += scope_text;
  page += "</span><input type=\"search\" name=\"q\" autocomplete=\"off\" aria-label=\"Search ";
  page += scope_text;
  page += "\" placeholder=\"Search ";
  page += placeholder;
  page += "\" value=\"";
  // The current query is put back into the field, escaped so that a quote typed by the reader
  // stays within the attribute.
  page += escape_html(chrome.query);
  page += "\">";
  // Sent as a form field and not written into the action, because a browser that submits a GET
  // form replaces the query part of the action with the form's own fields.
  if (chrome.repo) page += "<input type=\"hidden\" name=\"in\" value=\"files\">";
  page += "</form>";

  page += "<nav class=\"chrome-nav\">";
  if (chrome.session == 0) page += "<a class=\"go\" href=\"/signin\">sign in</a>";
  // Left out in site mode, where the bar presents a single repository; outside a repository the
  // brand already leads to the same list.
  if (chrome.repo && !chrome.site_mode) page += "<a href=\"/r/\">repositories</a>";
  if (chrome.session == 1) page += "<a href=\"/reviews\">reviews</a>";
  // Shown whatever the session mark is, as this link has no condition.
  page += "<a href=\"/status\">node</a>";
  // Needs both a named reader and the account page. The people link below tests operator_view
  // alone, so whoever fills in the chrome has to set that flag only for a reader who should see
  // the link.
  if (chrome.session == 1 && chrome.account_page) page += "<a href=\"/account\">account</a>";
  if (chrome.operator_view) page += "<a href=\"/people\">people</a>";
  if (chrome.docs_url) {
    page += "<a class=\"docs\" rel=\"external\" href=\"";
    page += escape_html(*chrome.docs_url);
    page += "\">docs</a>";
  }
  // A named reader can always end the browser's session here, whatever the
  // node offers besides; the form passes the same-origin check every write
  // from a page passes.
  if (chrome.session == 1) {
    page += "<form class=\"signout\" method=\"post\" action=\"/api/signout\"><button type=\"submit\">sign out"
            "</button></form>";
  }

  page += "<span class=\"themes\" role=\"group\" aria-label=\"Colour theme\">";
  // Without a theme the current word is "auto", which matches the missing data-theme attribute in
  // the head.
  const std::string_view current = chrome.theme.value_or("auto");
  // The place to come back to after a theme change, with "/" standing in when no place is given.
  // The place may already hold percent escapes, so it is encoded once more to survive as a query
  // value: "/r/a%20b" becomes "/r/a%2520b", and decoding the query once gives "/r/a%20b" back. An
  // '&' or '#' in it is encoded too, so it cannot end the value.
  const std::string back = escape_html(percent_encode_path(chrome.here.empty() ? std::string_view("/") : chrome.here));
  static constexpr std::array<std::string_view, 3> kWords = {"auto", "dark", "light"};
  for (std::string_view word : kWords) {
    // The word in force is plain bold text marked with aria-current, and the others are links that
    // set them. A theme that is none of the three words would leave all three as links. The words
    // are literals and need no escaping.
    if (word == current) {
      page += "<b class=\"theme here\" aria-current=\"true\">";
      page += word;
      page += "</b>";
    } else {
      page += "<a class=\"theme\" href=\"/theme?set=";
      page += word;
      page += "&amp;to=";
      page += back;
      page += "\">";
      page += word;
      page += "</a>";
    }
  }
  page += "</span></nav></div></div>";
}

// Starts a page and returns it unfinished, with the body open and the bar in place. The caller
// adds the content, which needs an element with the id "main" for the skip link to reach, and
// closes body and html. The skip link comes before the bar so that it is the first thing keyboard
// focus meets. The space reserved covers the style sheet, the largest fixed part, and 8192 bytes
// for the rest; a longer page simply grows.
std::string begin_page(std::string_view title, const PageChrome& chrome) {
  std::string page;
  page.reserve(8192 + kStyleSheet.size());
  append_page_head(page, title, chrome.theme);
  page += "<body><a class=\"skip\" href=\"#main\">Skip to content</a>";
  render_chrome(page, chrome);
  return page;
}

}  // namespace orvel
