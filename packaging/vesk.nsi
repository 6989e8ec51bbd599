; The Windows installer: vesk.exe and vesk-cli.exe under Program Files, a
; Start-menu entry for the window, an entry in the list of installed
; programs, and an uninstaller that takes all of it away again.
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

Name "Vesk ${VERSION}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Vesk"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Vesk"
VIAddVersionKey "FileDescription" "Vesk ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Vesk developers"
VIAddVersionKey "LegalCopyright" "Vesk developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Vesk"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN}\vesk.exe"
  File "${BIN}\vesk-cli.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Vesk"
  CreateShortcut "$SMPROGRAMS\Vesk\Vesk.lnk" "$INSTDIR\vesk.exe" "" "$INSTDIR\vesk.exe" 0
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

Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\vesk.exe"
  Delete "$INSTDIR\vesk-cli.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Vesk\Vesk.lnk"
  RMDir "$SMPROGRAMS\Vesk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
