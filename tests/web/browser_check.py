#!/usr/bin/python3
"""Looks at pages of the web reader in headless Chromium (Debian's chromium,
driven through chromium-driver by python3-selenium) for the web reader's
tests. Prints what it found, one line each, and exits 1 when a check failed.

  browser_check.py hostile URL SITE PROFILE ATTACK
      Opens URL with the cookie x and the user agent set to ATTACK: the
      page's title stays, no alert is raised, no script element exists,
      the values show as text and the link #sub keeps only its href.
  browser_check.py shot URL PNG PROFILE RGB
      Takes a screenshot of URL into PNG: it is not blank, and the pixel at
      (10, 10) has the colour RGB (hexadecimal, as 204a87).
"""
import sys

from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

failures = []


def check(ok, text):
    print(("ok: " if ok else "FAILED: ") + text)
    if not ok:
        failures.append(text)


def browser(profile, user_agent=None):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--force-device-scale-factor=1", "--window-size=800,600",
                "--user-data-dir=" + profile):
        options.add_argument(arg)
    if user_agent:
        options.add_argument("--user-agent=" + user_agent)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    return driver


def hostile(url, site, profile, attack):
    driver = browser(profile, attack)
    try:
        # The cookie belongs to the reader's site: set it there first.
        driver.get(site)
        driver.execute_script("document.cookie = arguments[0];", "x=" + attack + "; path=/")
        check(attack in (driver.get_cookie("x") or {}).get("value", ""), "the cookie is set")
        driver.get(url)
        try:
            alert = driver.switch_to.alert
            check(False, "an alert was raised: " + alert.text)
        except NoAlertPresentException:
            check(True, "no alert")
        check(driver.title == "plain", "the title is still plain: " + repr(driver.title))
        scripts = driver.execute_script("return document.scripts.length;")
        check(scripts == 0, "no script element (%d)" % scripts)
        for element in ("g", "ua", "c"):
            text = driver.find_element(By.ID, element).text
            check(text == attack, "#%s shows the value as text: %r" % (element, text))
        names = driver.execute_script(
            "return Array.from(document.getElementById('sub').attributes).map(a => a.name);")
        check(sorted(names) == ["href", "id"], "the link has only id and href: %r" % names)
        href = driver.find_element(By.ID, "sub").get_attribute("href")
        check("cmd=r_subscribe&group=%22%3e%3cscript%3e" in href.lower(),
              "the link's href holds the encoded group: " + href)
    finally:
        driver.quit()


def shot(url, png, profile, rgb):
    driver = browser(profile)
    try:
        driver.get(url)
        driver.save_screenshot(png)
    finally:
        driver.quit()
    image = Image.open(png).convert("RGB")
    colours = image.getcolors(maxcolors=100000)
    check(colours is None or len(colours) > 2, "the screenshot is not blank")
    want = tuple(int(rgb[i:i + 2], 16) for i in (0, 2, 4))
    got = image.getpixel((10, 10))
    check(all(abs(a - b) <= 3 for a, b in zip(got, want)),
          "the pixel at (10, 10) is %r, wanted %r" % (got, want))


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "hostile":
        hostile(*sys.argv[2:])
    elif len(sys.argv) == 6 and sys.argv[1] == "shot":
        shot(*sys.argv[2:])
    else:
        print(__doc__)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
