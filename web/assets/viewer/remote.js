// The technician's work on the remote computer beyond the picture: the console, the power actions, typing,
// privacy, the remote screen's resolution and a drive's recovery key. One object
// for the page: it reads their control texts, follows "caps" and the permissions, and gives the panel actions.
import { consoleController } from "./console.js";
import { powerController } from "./power.js";
import { typingController } from "./typing.js";
import { privacyController } from "./privacy.js";
import { displayController } from "./display.js";
import { bitlockerController } from "./bitlocker.js";

export function remoteTools({ sendControl, changed, now, setTimer, clearTimer, invoke }) {
  const konsole = consoleController({ sendControl, changed });
  const power = powerController({ sendControl, changed });
  const typing = typingController({ sendControl, changed });
  const privacy = privacyController({ sendControl, changed });
  const display = displayController({ sendControl, changed, now, setTimer, clearTimer });
  const bitlocker = bitlockerController({ sendControl, changed, invoke });
  return {
    konsole,
    power,
    typing,
    privacy,
    display,
    bitlocker,
    view: () => ({ console: konsole.state, power: power.state, typing: typing.state, privacy: privacy.state, display: display.state,
      bitlocker: bitlocker.state }),
    caps(msg) {
      konsole.caps(msg);
      power.caps(msg);
      privacy.caps(msg);
      display.caps(msg);
      bitlocker.caps(msg);
    },
    perm(p) {
      konsole.perm(p);
      power.perm(p);
      typing.perm(p);
      privacy.perm(p);
      display.perm(p);
    },
    // A parsed control text of these kinds; true when it was one.
    control: (raw) => konsole.control(raw) || power.control(raw) || typing.control(raw) || privacy.control(raw) || display.control(raw) || bitlocker.control(raw),
    lost() {
      konsole.lost();
      power.lost();
      typing.lost();
      privacy.lost();
      display.lost();
      bitlocker.lost();
    },
    acts: {
      console: () => konsole.toggle(),
      consolePick: (shell) => konsole.pick(shell),
      consoleStart: () => konsole.start(),
      consoleRun: (cmd) => konsole.run(cmd),
      consoleCancel: () => konsole.cancel(),
      consoleClose: () => konsole.close(),
      consoleWindow: () => konsole.openWindow(),
      consoleRecall: (dir, current) => konsole.recall(dir, current),
      consoleType: (text) => konsole.type(text),
      power: () => power.toggle(),
      powerAsk: (action) => power.ask(action),
      powerConfirm: (yes) => power.confirm(yes),
      lockAfter: (on) => power.lockAfter(on),
      type: (open) => typing.toggle(open),
      typeEdit: (text) => typing.edit(text),
      typeKeys: () => typing.typeKeys(),
      typeInsert: () => typing.insert(),
      typeStop: () => typing.stop(),
      cad: () => typing.cad(),
      privacyMode: (on) => privacy.mode(on),
      privacyClose: (tab) => privacy.close(tab),
      fit: (on) => display.fit(on),
      bitlocker: () => bitlocker.toggle(),
      bitlockerDrive: (drive) => bitlocker.setDrive(drive),
      bitlockerAsk: () => bitlocker.ask(),
      bitlockerCancel: () => bitlocker.cancel(),
      bitlockerSave: (i) => bitlocker.save(i),
    },
  };
}
