// Which deliverable this translation unit is built for: korvel, or korvel-cet
// with its local offset fixed at one hour east of UTC. The build compiles the
// few files that differ once per deliverable with KORVEL_CET set to 0 or 1.
#pragma once

#ifndef KORVEL_CET
#error "KORVEL_CET must be defined by the build for variant sources"
#endif

inline constexpr bool VARIANT_CET = KORVEL_CET != 0;
