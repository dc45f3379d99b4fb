# The files an AppImage needs around the program: the entry point, the desktop entry and its icon.
#   cmake -DAPPDIR=<folder> -DICON=<png> -P cmake/appdir.cmake

file(WRITE ${APPDIR}/AppRun "#!/bin/sh\nhere=\"$(dirname \"$(readlink -f \"$0\")\")\"\nexec \"$here/usr/bin/pontra\" \"$@\"\n")
file(CHMOD ${APPDIR}/AppRun PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
file(WRITE ${APPDIR}/pontra.desktop "[Desktop Entry]\nType=Application\nName=Pontra\nExec=pontra\nIcon=pontra\n"
  "Categories=Network;RemoteAccess;\n")
file(COPY_FILE ${ICON} ${APPDIR}/pontra.png)
