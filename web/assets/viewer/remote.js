// The technician's work on the remote computer beyond the picture: the console, the power actions, typing and
// privacy. One object
// for the page: it reads their control texts, follows "caps" and the permissions, and gives the panel actions.
import { consoleController } from "./console.js";
import { powerController } from "./power.js";
import { typingController } from "./typing.js";
import { privacyController } from "./privacy.js";

export function remoteTools({ sendControl, changed }) {
  const konsole = consoleController({ sendControl, changed });
  const power = powerController({ sendControl, changed });
  const typing = typingController({ sendControl, changed });
  const privacy = privacyController({ sendControl, changed });
  return {
    konsole,
    power,
    typing,
    privacy,
    view: () => ({ console: konsole.state, power: power.state, typing: typing.state, privacy: privacy.state }),
    caps(msg) {
      konsole.caps(msg);
      power.caps(msg);
      privacy.caps(msg);
    },
    perm(p) {
      power.perm(p);
      typing.perm(p);
      privacy.perm(p);
    },
    // A parsed control text of these kinds; true when it was one.
    control: (raw) => konsole.control(raw) || power.control(raw) || typing.control(raw) || privacy.control(raw),
    lost() {
      konsole.lost();
      power.lost();
      typing.lost();
      privacy.lost();
    },
    acts: {
      console: () => konsole.toggle(),
      consolePick: (shell) => konsole.pick(shell),
      consoleStart: () => konsole.start(),
      consoleRun: (cmd) => konsole.run(cmd),
      consoleCancel: () => konsole.cancel(),
      consoleClose: () => konsole.close(),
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
    },
  };
}
