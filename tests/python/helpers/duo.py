"""The dual-polarisation box's test helpers: its serial number and type, a service with
the simulated box initialised through it, and a driver of the box written in Python."""

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import AzElAngle, RetCode, ThetaPhiAngle
from qrncore.vkldev.BeamSetManager import WavixDuoBeamSetManager
from qrncore.vkldev.device import Device
from qrncore.vkldev.FastBeamSequencer import (FastBeamSequencer, StartEndEnum,
                                              _require_beam_pattern_setup)

SN = "DUO-0001"
DUO_TYPE = 40


def make_service(box):
    """A service with the box initialised by its type over TCP, and the box's log cleared."""
    svc = QRNCoreService()
    assert svc.initDev(SN, box.address, DUO_TYPE).RetCode is RetCode.OK
    box.clear_commands()
    return svc


class MixinDuo(Device, FastBeamSequencer):
    """A driver of the dual box written in Python that mixes in the fast-beam sequencer:
    the mixin's command entries, the box's manager and the five editing operations on it;
    the sync is the mixin's own (a reboot inside the storage bracket)."""

    def __init__(self, sn, address, devtype, connection):
        Device.__init__(self, sn, address, devtype, connection)
        FastBeamSequencer.__init__(self)
        for name, entry in self._fbs_cmd_dict().items():
            self._cmd_list[name] = entry

    def _create_beam_pattern_mgr(self):
        return WavixDuoBeamSetManager(is_web_mode=self.is_web_mode)

    def getFastBeamGain(self, rf_mode, beam_id):
        return self.beam_pattern_mgr.getTDBSBeamPattern(rf_mode, beam_id)

    def getFastBeamPattern(self, beam_id):
        return self.beam_pattern_mgr.getFBSBeamPattern(beam_id)

    def setFastBeamGain(self, rf_mode, beam_id, enable, com_gain=0, ele_gain=0):
        return self.beam_pattern_mgr.setTDBSBeamPattern(
            rf_mode, beam_id, enable=enable, com_gain_db=com_gain, ele_gain_db=ele_gain)

    def setFastBeamPatternThetaPhi(self, beam_id, rf_freq, theta, phi):
        return self.beam_pattern_mgr.setFBSBeamPattern(
            beam_id, freq=rf_freq, theta_phi_deg=ThetaPhiAngle(theta, phi))

    def setFastBeamPatternAzEl(self, beam_id, rf_freq, azimuth, elevation):
        return self.beam_pattern_mgr.setFBSBeamPattern(
            beam_id, freq=rf_freq, az_el_deg=AzElAngle(azimuth, elevation))


class PythonDuo(MixinDuo):
    """The same driver with a sync of its own: the first pair of angle beams, inside the
    storage bracket."""

    @_require_beam_pattern_setup
    def syncFastBeamConfig(self):
        """Stores the first pair of angle beams."""
        fields = [0, 0, int(StartEndEnum.START)]
        for beam_id in (0, 1):
            entry = self.getFastBeamPattern(beam_id).RetData
            fields += [int(entry.freq * 1000), int(entry.theta_phi_deg.theta),
                       int(entry.theta_phi_deg.phi)]
        return self._setBeamPatternStoreFBS(",".join(map(str, fields)))

