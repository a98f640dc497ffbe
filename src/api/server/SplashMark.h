#pragma once

namespace arvane::api {

// The product mark of the start-up page: two inline SVG images (dark and
// light theme), each 150 by 150, whose outer ring turns counter-clockwise once
// every 4.8 seconds. The page shows the one matching its data-theme.
const char* splashMarkSvg();

}  // namespace arvane::api
