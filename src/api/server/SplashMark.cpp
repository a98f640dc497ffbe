/*
 * Holds the start-up page's mark as inline markup, so showing it takes no further request.
 */
#include "api/server/SplashMark.h"

namespace arvane::api {

// The arcs lie on a circle of radius 62 around (75, 75), and the rotation turns about that same
// point; change one without the other and the ring wobbles. The classes mark-dark and mark-light
// are what the page's style sheet uses to hide one image, so they must keep matching it. The
// literal lives as long as the program and is not to be freed.
const char* splashMarkSvg() {
    // Our own mark: a stylised "K" inside a ring of three arc segments.
    return R"SVG(<svg class="mark mark-dark" width="150" height="150" viewBox="0 0 150 150" role="img" aria-label="Arvane Kordo" xmlns="http://www.w3.org/2000/svg">
<g fill="none" stroke-width="7" stroke-linecap="round">
<g><animateTransform attributeName="transform" type="rotate" from="0 75 75" to="-360 75 75" dur="4.8s" repeatCount="indefinite"/>
<path d="M75 13 A62 62 0 0 1 128.7 44" stroke="#5c8dff"/>
<path d="M128.7 106 A62 62 0 0 1 21.3 106" stroke="#15e4ff"/>
<path d="M21.3 44 A62 62 0 0 1 75 13" stroke="#cb1eff" opacity="0.85"/>
</g>
<path d="M58 45 V105 M92 45 L60 77 L94 105" stroke="#f1f2f5"/>
</g>
</svg><svg class="mark mark-light" width="150" height="150" viewBox="0 0 150 150" role="img" aria-label="Arvane Kordo" xmlns="http://www.w3.org/2000/svg">
<g fill="none" stroke-width="7" stroke-linecap="round">
<g><animateTransform attributeName="transform" type="rotate" from="0 75 75" to="-360 75 75" dur="4.8s" repeatCount="indefinite"/>
<path d="M75 13 A62 62 0 0 1 128.7 44" stroke="#1f5fff"/>
<path d="M128.7 106 A62 62 0 0 1 21.3 106" stroke="#06aa00"/>
<path d="M21.3 44 A62 62 0 0 1 75 13" stroke="#cb1eff" opacity="0.85"/>
</g>
<path d="M58 45 V105 M92 45 L60 77 L94 105" stroke="#0c0e13"/>
</g>
</svg>)SVG";
}

}  // namespace arvane::api
