-- Debug and trace switches (all 0 = off). Re-read on signal 52.
Debug = {
  bDebugging = 0,
  bTraceCallMainIndex = 0,
}
DebugSetting = {
  bAssertIF_NOT = 0,
  bAssertOnCritcalExit = 0,
}
