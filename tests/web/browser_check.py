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
  browser_check.py walk URL PROFILE USER PASS GROUP ROWS PNG RGB
      Logs in through the reader's form, opens All groups, GROUP's
      hierarchy and its item list, subscribes, opens GROUP from the user page, pages back and
      forward by clicking; every item list has ROWS rows; a screenshot of
      the last one into PNG holds the colour RGB; the console logged no
      error on any page.
  browser_check.py thread URL PROFILE PAIRS
      Opens the item list URL; PAIRS is "CHILD>PARENT,..." of link texts:
      every CHILD's link is drawn to the right of its PARENT's. The console
      logged no error.
  browser_check.py narrow PROFILE WIDTH SITE COOKIE URL...
      Opens each URL in a window WIDTH pixels wide, with the cookie
      COOKIE ("NAME=VALUE", "-" none) set for SITE first: no page is wider
      than the window. The console logged no error.
  browser_check.py subjects URL PROFILE SUBJECT
      Opens the item list URL 1280 and 390 pixels wide: its table has the
      headings No., Subject, From and Date; the link of SUBJECT holds it
      whole; 1280 pixels wide it shows whole, 390 wide its cell cuts it
      with an ellipsis; the page is never wider than the window.
  browser_check.py article URL PROFILE PNG POST_URL UPLOAD
      Opens the article page URL: its first part image has a natural width
      of 64 and the screenshot PNG holds a 64 x 64 block of pure red where
      it is; the image's own address serves the picture alone. Then fills
      the post form at POST_URL, attaches UPLOAD through the file input and
      posts it: the reader answers that the article was posted (POST_URL
      "-": no post). The console logged no error on any page.
"""
import sys

from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

failures = []


def check(ok, text):
    print(("ok: " if ok else "FAILED: ") + text)
    if not ok:
        failures.append(text)


def browser(profile, user_agent=None):
    options = webdriver.ChromeOptions()
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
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


def click(driver, by, what):
    """Clicks the element and waits until the next page has loaded: a form
    or a link leads to another page, which is only read once it is there.
    The old page is marked so that it is never taken for the new one."""
    driver.execute_script("window.torva_old_page = true;")
    driver.find_element(by, what).click()
    WebDriverWait(driver, 60, ignored_exceptions=(WebDriverException,)).until(
        lambda d: d.execute_script("return !window.torva_old_page && document.readyState == 'complete';"))


def item_numbers(driver):
    return [int(row.find_element(By.TAG_NAME, "td").text)
            for row in driver.find_elements(By.CSS_SELECTOR, "table.items tbody tr")]


def page_width(driver):
    """The page's width and the window's, without a scroll bar."""
    return driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")


def narrow(profile, width, site, cookie, *urls):
    driver = browser(profile)
    errors = []
    try:
        driver.set_window_size(int(width), 844)
        if cookie != "-":
            driver.get(site)
            name, value = cookie.split("=", 1)
            driver.add_cookie({"name": name, "value": value, "path": "/"})
            driver.get_log("browser")  # SITE's own errors are not the pages'
        for url in urls:
            driver.get(url)
            console_errors(driver, errors)
            page, window = page_width(driver)
            check(page <= window, "%s is %d pixels wide in a window of %d" % (url, page, window))
    finally:
        driver.quit()
    check(not errors, "no console error: %r" % errors)


def subjects(url, profile, subject):
    driver = browser(profile)
    errors = []
    try:
        for width, whole in ((1280, True), (390, False)):
            driver.set_window_size(width, 844)
            driver.get(url)
            console_errors(driver, errors)
            headings = [h.text for h in driver.find_elements(By.CSS_SELECTOR, "table.items thead th")]
            check(all(h in headings for h in ("No.", "Subject", "From", "Date")),
                  "%d wide: the columns are headed: %r" % (width, headings))
            links = [a for a in driver.find_elements(By.CSS_SELECTOR, "table.items a")
                     if a.get_attribute("textContent") == subject]
            check(len(links) == 1, "%d wide: one link holds the whole subject" % width)
            if links:
                cell = driver.execute_script(
                    "var c = arguments[0].closest('td'); var s = getComputedStyle(c);"
                    "return [c.scrollWidth, c.clientWidth, s.textOverflow];", links[0])
                if whole:
                    check(cell[0] <= cell[1], "%d wide: the subject shows whole: %r" % (width, cell))
                else:
                    check(cell[0] > cell[1] and cell[2] == "ellipsis",
                          "%d wide: the subject is cut with an ellipsis: %r" % (width, cell))
            page, window = page_width(driver)
            check(page <= window, "%d wide: the page is %d pixels wide" % (width, page))
    finally:
        driver.quit()
    check(not errors, "no console error: %r" % errors)


def console_errors(driver, errors):
    errors += [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def walk(url, profile, user, password, group, rows, png, rgb):
    rows = int(rows)
    driver = browser(profile)
    errors = []
    try:
        driver.get(url + "?cmd=login")
        console_errors(driver, errors)
        driver.find_element(By.NAME, "user").send_keys(user)
        driver.find_element(By.NAME, "pass").send_keys(password)
        click(driver, By.CSS_SELECTOR, "input[type=submit]")
        problems = [e.text for e in driver.find_elements(By.CLASS_NAME, "error")]
        check(driver.title == "News: " + user, "logged in: the user page %r %r" % (driver.title, problems))
        console_errors(driver, errors)
        click(driver, By.LINK_TEXT, "All groups")
        console_errors(driver, errors)
        click(driver, By.PARTIAL_LINK_TEXT, group.split(".")[0] + "...")
        console_errors(driver, errors)
        click(driver, By.PARTIAL_LINK_TEXT, group + ",")
        newest = item_numbers(driver)
        check(len(newest) == rows, "the newest page has %d rows: %r" % (rows, newest))
        console_errors(driver, errors)
        click(driver, By.LINK_TEXT, "Subscribe")
        console_errors(driver, errors)
        check(driver.title == "News: " + user, "subscribed: the user page %r" % driver.title)
        click(driver, By.LINK_TEXT, group)
        first = item_numbers(driver)
        check(len(first) == rows, "the group from the user page has %d rows: %r" % (rows, first))
        console_errors(driver, errors)
        click(driver, By.LINK_TEXT, "Older")
        older = item_numbers(driver)
        check(len(older) == rows and max(older) <= min(first), "older items: %r" % older)
        console_errors(driver, errors)
        click(driver, By.LINK_TEXT, "Newer")
        newer = item_numbers(driver)
        check(len(newer) == rows and min(newer) >= max(older), "newer items: %r" % newer)
        console_errors(driver, errors)
        driver.save_screenshot(png)
    finally:
        driver.quit()
    check(not errors, "no console error: %r" % errors)
    want = tuple(int(rgb[i:i + 2], 16) for i in (0, 2, 4))
    colours = Image.open(png).convert("RGB").getcolors(maxcolors=1000000) or []
    check(any(all(abs(a - b) <= 3 for a, b in zip(c, want)) for _, c in colours),
          "the screenshot holds the colour %s" % rgb)


def thread(url, profile, pairs):
    driver = browser(profile)
    errors = []
    try:
        driver.get(url)
        console_errors(driver, errors)
        left = {}
        for link in driver.find_elements(By.CSS_SELECTOR, "table.items a"):
            left[link.text] = driver.execute_script("return arguments[0].getBoundingClientRect().left;", link)
        print("link positions: %r" % left)
        for pair in pairs.split(","):
            child, parent = pair.split(">")
            check(child in left and parent in left, "%s and %s are listed" % (child, parent))
            if child in left and parent in left:
                check(left[child] > left[parent] + 4,
                      "%s (at %r) is drawn right of %s (at %r)" % (child, left[child], parent, left[parent]))
    finally:
        driver.quit()
    check(not errors, "no console error: %r" % errors)


def article(url, profile, png, post_url, upload):
    driver = browser(profile)
    errors = []
    try:
        driver.get(url)
        console_errors(driver, errors)
        images = [i for i in driver.find_elements(By.TAG_NAME, "img") if "part=" in (i.get_attribute("src") or "")]
        check(len(images) >= 1, "the article page shows a part image")
        if images:
            image = images[0]
            driver.execute_script("arguments[0].scrollIntoView();", image)
            width = driver.execute_script(
                "return arguments[0].complete ? arguments[0].naturalWidth : -1;", image)
            check(width == 64, "the image's natural width is 64: %r" % width)
            box = driver.execute_script(
                "var r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height];", image)
            driver.save_screenshot(png)
            shot = Image.open(png).convert("RGB")
            left, top = int(round(box[0])), int(round(box[1]))
            block = shot.crop((left, top, left + 64, top + 64))
            colours = block.getcolors(maxcolors=64 * 64) or []
            check(box[2] == 64 and box[3] == 64 and colours == [(64 * 64, (255, 0, 0))],
                  "a 64 x 64 block of pure red at %r: %r" % (box, colours[:3]))
            source = image.get_attribute("src")
            driver.get(source)
            console_errors(driver, errors)
            alone = driver.execute_script(
                "var i = document.images; return i.length == 1 && i[0].complete ? i[0].naturalWidth : -1;")
            check(alone == 64, "the part's address serves the picture: %r" % alone)
        if post_url == "-":
            return
        driver.get(post_url)
        console_errors(driver, errors)
        driver.find_element(By.NAME, "from_name").send_keys("Bob")
        driver.find_element(By.NAME, "from").send_keys("bob@example.org")
        driver.find_element(By.NAME, "subject").send_keys("a picture from the browser")
        driver.find_element(By.NAME, "message").send_keys("see the attachment")
        driver.find_element(By.CSS_SELECTOR, "input[type=file]").send_keys(upload)
        click(driver, By.CSS_SELECTOR, "input[type=submit]")
        console_errors(driver, errors)
        body = driver.find_element(By.TAG_NAME, "body").text
        check("Your article was posted" in body, "posted: %r" % body[:300])
    finally:
        driver.quit()
        check(not errors, "no console error: %r" % errors)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "hostile":
        hostile(*sys.argv[2:])
    elif len(sys.argv) == 6 and sys.argv[1] == "shot":
        shot(*sys.argv[2:])
    elif len(sys.argv) == 10 and sys.argv[1] == "walk":
        walk(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "thread":
        thread(*sys.argv[2:])
    elif len(sys.argv) >= 7 and sys.argv[1] == "narrow":
        narrow(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "subjects":
        subjects(*sys.argv[2:])
    elif len(sys.argv) == 7 and sys.argv[1] == "article":
        article(*sys.argv[2:])
    else:
        print(__doc__)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
