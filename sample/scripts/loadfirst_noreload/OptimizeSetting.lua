-- Read once at start-up; the sample world uses none of the optimisations.
OptimizeSetting = {
  PROFILE_ENABLE_MOVE_PKG_OPT = false,
  PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT = false,
  PROFILE_ENABLE_FIGHT_PKG_OPT = false,
}
