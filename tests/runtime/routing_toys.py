"""Candidate classes of the test module's routed method and routed function."""


class LawA:
    pass


class LawB:
    pass


class InterpA:
    pass


class InterpB:
    pass


class WinA:
    pass


class WinB:
    pass
