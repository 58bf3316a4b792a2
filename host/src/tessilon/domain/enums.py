"""Enumerations shared by build models and reports."""

from enum import Enum


class MemoryRegionCategory(Enum):
    """What kind of memory a region of the target is."""

    FLASH = "flash"
    EXTERNAL_FLASH = "external_flash"
    RAM = "ram"
    TCM = "tcm"
    RETENTION = "retention"
    EXTERNAL_RAM = "external_ram"
    PERIPHERAL = "peripheral"
    UNKNOWN = "unknown"


class IssueSeverity(Enum):
    INFO = "info"
    WARNING = "warning"
    ERROR = "error"


class IssueCategory(Enum):
    FLASH = "flash"
    RAM = "ram"
    LAYOUT = "layout"
