; The Windows installer: vesk.exe and vesk-cli.exe under Program Files, a
; Start-menu entry for the window and one for a command prompt with
; vesk-cli on its PATH, optionally vesk-cli on the system's PATH (the
; component, or /PATH on the command line of a silent install), an entry in
; the list of installed programs, a finish page that can start Vesk, and an
; uninstaller that takes all of it away again. The system's PATH is edited
; by vesk-setup-helper.exe (read and written whole through the registry API;
; this script's strings hold 1024 characters), which also finds a Vesk still
; running: neither an upgrade nor the uninstaller goes on while one runs.
; scripts/build-windows runs makensis with VERSION, BIN (the folder of the
; programs) and OUT (the installer's file).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!ifndef VERSION
  !error "makensis -DVERSION=x.y.z -DBIN=folder -DOUT=file"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

Name "Vesk ${VERSION}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Vesk"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
; Our own name at the foot of every page, not the installer system's.
BrandingText "Vesk ${VERSION}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Vesk"
VIAddVersionKey "FileDescription" "Vesk ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Vesk developers"
VIAddVersionKey "LegalCopyright" "Vesk developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; The finish page's picture: the program's icon and name (164 x 314).
!define MUI_WELCOMEFINISHPAGE_BITMAP "${FINISH}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${FINISH}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\vesk.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Vesk"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Vesk" SecVesk
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN}\vesk.exe"
  File "${BIN}\vesk-cli.exe"
  File "${BIN}\vesk-setup-helper.exe"
  File "${NOTICES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Vesk"
  CreateShortcut "$SMPROGRAMS\Vesk\Vesk.lnk" "$INSTDIR\vesk.exe" "" "$INSTDIR\vesk.exe" 0
  CreateShortcut "$SMPROGRAMS\Vesk\Vesk command prompt.lnk" "$SYSDIR\cmd.exe" \
    '/k "set "PATH=$INSTDIR;%PATH%" && vesk-cli --help"' "$INSTDIR\vesk-cli.exe" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Vesk"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vesk developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vesk.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; vesk-cli from any command prompt: the folder at the end of the system's
; PATH (once), taken out again by the uninstaller.
Section /o "Put vesk-cli on the PATH" SecPath
  ExecWait '"$INSTDIR\vesk-setup-helper.exe" path-add "$INSTDIR"' $0
  ${If} $0 == 0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "OnPath" 1
  ${Else}
    DetailPrint "The system's PATH could not be read whole: it is left as it was"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The system's PATH could not be read whole, so vesk-cli was not put on it (the PATH is left as it was). The Vesk command prompt entry has vesk-cli on its PATH." /SD IDOK
    SetErrorLevel 2
  ${EndIf}
SectionEnd

LangString DESC_Vesk ${LANG_ENGLISH} "The window (vesk.exe) and the command line (vesk-cli.exe), with their Start-menu entries."
LangString DESC_Path ${LANG_ENGLISH} "Adds the installation folder to the system's PATH, so that vesk-cli runs from any command prompt."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecVesk} $(DESC_Vesk)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} $(DESC_Path)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; A Vesk running from the folder: closed first, or nothing is done (a
; silent run ends with status 3).
!macro WaitUntilClosed HELPER
  ${Do}
    ExecWait '"${HELPER}" running "$INSTDIR"' $0
    ${If} $0 != 1
      ${ExitDo}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel 3
      Quit
    ${EndIf}
    ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Vesk is running from $INSTDIR. Close it (the window and every vesk-cli), then Retry." IDCANCEL`
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${Loop}
!macroend

; /PATH on the command line chooses the PATH component (for /S installs).
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  IfErrors +2
  SectionSetFlags ${SecPath} ${SF_SELECTED}
  ; An upgrade over a Vesk that runs would leave the old program in place.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\vesk-setup-helper.exe" "${BIN}\vesk-setup-helper.exe"
  !insertmacro WaitUntilClosed "$PLUGINSDIR\vesk-setup-helper.exe"
FunctionEnd

Function un.onInit
  ${IfNot} ${FileExists} "$INSTDIR\vesk-setup-helper.exe"
    Return
  ${EndIf}
  !insertmacro WaitUntilClosed "$INSTDIR\vesk-setup-helper.exe"
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "OnPath"
  ${If} $0 == 1
    ExecWait '"$INSTDIR\vesk-setup-helper.exe" path-remove "$INSTDIR"' $1
    ${If} $1 != 0
      DetailPrint "The system's PATH could not be read whole: $INSTDIR is left on it"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\vesk.exe"
  Delete "$INSTDIR\vesk-cli.exe"
  Delete "$INSTDIR\vesk-setup-helper.exe"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  ; Files that could not be removed (a program that started meanwhile):
  ; the entry in the installed programs stays, so that it can run again.
  ${If} ${FileExists} "$INSTDIR\vesk.exe"
  ${OrIf} ${FileExists} "$INSTDIR\vesk-cli.exe"
    DetailPrint "Vesk could not be removed from $INSTDIR: is it running?"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Vesk could not be removed from $INSTDIR: close it and uninstall again." /SD IDOK
    SetErrorLevel 2
    Return
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Vesk\Vesk.lnk"
  Delete "$SMPROGRAMS\Vesk\Vesk command prompt.lnk"
  RMDir "$SMPROGRAMS\Vesk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
