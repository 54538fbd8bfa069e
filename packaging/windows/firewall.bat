@echo off
rem Lets the OrbiTune gauge's link through Windows Defender Firewall: UDP to
rem local port 2424 in, UDP to remote port 2424 out. Run it as administrator
rem (right-click, "Run as administrator"). Running it again replaces the two
rem rules instead of adding copies.

net session >nul 2>&1
if errorlevel 1 (
  echo This needs an administrator: right-click firewall.bat and choose "Run as administrator".
  pause
  exit /b 1
)

netsh advfirewall firewall delete rule name="OrbiTune in" >nul 2>&1
netsh advfirewall firewall delete rule name="OrbiTune out" >nul 2>&1
netsh advfirewall firewall add rule name="OrbiTune in" dir=in action=allow protocol=UDP localport=2424
if errorlevel 1 goto failed
netsh advfirewall firewall add rule name="OrbiTune out" dir=out action=allow protocol=UDP remoteport=2424
if errorlevel 1 goto failed
echo The rules "OrbiTune in" and "OrbiTune out" are in place.
pause
exit /b 0

:failed
echo Windows Firewall refused the rule; nothing more was changed.
pause
exit /b 1
