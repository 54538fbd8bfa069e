@echo off
rem Lets the OrbiTune link through Windows Defender Firewall, as narrowly as
rem the link allows: UDP port 2424 only, for two programs only (the
rem simulator and orbitune-peer.exe beside this script), and on networks
rem Windows calls Private only. Anyone who can reach the simulator's port 2424
rem can steer the aircraft, so an airport's or a hotel's Wi-Fi (Public) must
rem never get these rules.
rem
rem   firewall.bat                   finds fs9.exe in its usual folders, or asks
rem   firewall.bat "D:\FS9\fs9.exe"  uses that simulator program
rem   firewall.bat remove            takes every OrbiTune rule away
rem
rem Run it as administrator (right-click, "Run as administrator"). Running it
rem again replaces its rules instead of adding copies.
setlocal EnableExtensions

net session >nul 2>&1
if errorlevel 1 (
  echo This needs an administrator: right-click firewall.bat and choose "Run as administrator".
  pause
  exit /b 1
)

if /i "%~1"=="remove" (
  call :remove_rules
  echo The OrbiTune rules are gone from Windows Firewall: the link is blocked again.
  pause
  exit /b 0
)

set "PEER=%~dp0orbitune-peer.exe"
set "SIM="
set "FOUND="
if not "%~1"=="" (
  set "SIM=%~f1"
  set "FOUND=as you gave it"
) else (
  call :find_simulator
)
if not defined SIM (
  echo The simulator's program, fs9.exe, is not in its usual folder.
  set /p "SIM=Type its full path, or press Enter to skip the simulator's rules: "
  set "FOUND=as you typed it"
)
rem Quotes a user typed or pasted would end up inside the rule's path.
if defined SIM set "SIM=%SIM:"=%"
if not defined SIM goto simulator_checked
if exist "%SIM%" goto simulator_checked
echo There is no file %SIM%: nothing was changed.
pause
exit /b 1
:simulator_checked

rem Rules of earlier versions (allowing port 2424 on every kind of network)
rem go too, so that only the narrow ones below are left.
call :remove_rules

if not defined SIM goto companion
netsh advfirewall firewall add rule name="OrbiTune simulator in" dir=in action=allow protocol=UDP localport=2424 program="%SIM%" profile=private >nul
if errorlevel 1 goto failed
netsh advfirewall firewall add rule name="OrbiTune simulator out" dir=out action=allow protocol=UDP remoteport=2424 program="%SIM%" profile=private >nul
if errorlevel 1 goto failed

:companion
rem The companion program listens on a port of its own choosing; what it
rem needs in is the simulator's reports, which always come from port 2424.
netsh advfirewall firewall add rule name="OrbiTune companion in" dir=in action=allow protocol=UDP remoteport=2424 program="%PEER%" profile=private >nul
if errorlevel 1 goto failed
netsh advfirewall firewall add rule name="OrbiTune companion out" dir=out action=allow protocol=UDP remoteport=2424 program="%PEER%" profile=private >nul
if errorlevel 1 goto failed

echo Done. On networks set to Private, Windows Firewall now lets through:
rem Plain lines, not blocks or ifs: a path such as "C:\Program Files (x86)\..."
rem would close a parenthesised block early.
if not defined SIM goto said_no_simulator
echo   the simulator, %SIM% [%FOUND%]: UDP port 2424, in and out
goto said_simulator
:said_no_simulator
echo   not the simulator: run firewall.bat again with the path of fs9.exe, for example
echo   firewall.bat "D:\Games\Flight Simulator 9\fs9.exe"
:said_simulator
echo   orbitune-peer.exe in this folder: UDP to and from port 2424
echo Nothing is let through on networks set to Public. If Windows calls your home or
echo club network Public, make it Private in its settings ^(Settings, Network, your
echo network, Network profile^); never do that for an airport's or a hotel's network.
echo "firewall.bat remove" takes these rules away.
pause
exit /b 0

:failed
echo Windows Firewall refused a rule, so the link stays blocked; the rules added so far were taken away.
call :remove_rules
pause
exit /b 1

:find_simulator
for %%d in ("%ProgramFiles(x86)%" "%ProgramFiles%" "%SystemDrive%\Program Files (x86)" "%SystemDrive%\Program Files") do (
  if not defined SIM if exist "%%~d\Microsoft Games\Flight Simulator 9\fs9.exe" (
    set "SIM=%%~d\Microsoft Games\Flight Simulator 9\fs9.exe"
    set "FOUND=found in its usual folder"
  )
)
exit /b 0

:remove_rules
for %%r in ("OrbiTune simulator in" "OrbiTune simulator out" "OrbiTune companion in" "OrbiTune companion out" "OrbiTune in" "OrbiTune out") do (
  netsh advfirewall firewall delete rule name=%%r >nul 2>&1
)
exit /b 0
